-- GET /api/v1/memories?user_id=U&limit=50: one listing (priority 0 and up, no category, no minimum).
\set zero 0
\set lim 50
\pick users
SELECT id, user_id, content, summary, category, priority, importance, keywords, session_id, source, access_count, last_access, created_at, updated_at, expires_at FROM memory_entries WHERE user_id = :u AND priority >= :zero ORDER BY priority DESC, importance DESC, created_at DESC LIMIT :lim OFFSET :zero;
\endpick
