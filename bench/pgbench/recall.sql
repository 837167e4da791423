-- POST /api/v1/memories/query {"user_id":U,"query_text":Q,"limit":10}: the keyword lookup with twice
-- the limit, then the listing with the limit. The pattern appears three times as one parameter ($2),
-- as the service sends it.
\set zero 0
\set ten 10
\set twenty 20
\pick recall
SELECT id, user_id, content, summary, category, priority, importance, keywords, session_id, source, access_count, last_access, created_at, updated_at, expires_at FROM memory_entries WHERE user_id = :u AND (content ILIKE :pat OR summary ILIKE $2 OR keywords ILIKE $2) ORDER BY priority DESC, importance DESC LIMIT :twenty;
SELECT id, user_id, content, summary, category, priority, importance, keywords, session_id, source, access_count, last_access, created_at, updated_at, expires_at FROM memory_entries WHERE user_id = :u AND priority >= :zero ORDER BY priority DESC, importance DESC, created_at DESC LIMIT :ten OFFSET :zero;
\endpick
