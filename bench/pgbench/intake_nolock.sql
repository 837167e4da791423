-- POST /api/v1/memories with INTAKE_USER_LOCK=off: the statements of intake.sql, each on its own,
-- without the transaction and the lock.
\set zero 0
\set hundred 100
\set r random(1, 100)
\if :r <= 70
\pick new
SELECT id, user_id, content, summary, category, priority, importance, keywords, session_id, source, access_count, last_access, created_at, updated_at, expires_at FROM memory_entries WHERE user_id = :u AND priority >= :zero ORDER BY priority DESC, importance DESC, created_at DESC LIMIT :hundred OFFSET :zero;
INSERT INTO memory_entries (user_id, content, summary, category, priority, importance, keywords, session_id, source, embedding, expires_at) VALUES (:u, :content, :summary, :category, :priority, :importance, :keywords, :session, :source, NULL, NULL) RETURNING id, created_at;
\endpick
\else
\pick dup
SELECT id, user_id, content, summary, category, priority, importance, keywords, session_id, source, access_count, last_access, created_at, updated_at, expires_at FROM memory_entries WHERE user_id = :u AND priority >= :zero ORDER BY priority DESC, importance DESC, created_at DESC LIMIT :hundred OFFSET :zero;
UPDATE memory_entries SET content = :content, summary = :summary, category = :category, priority = :priority, importance = :importance, keywords = :keywords, source = :source, updated_at = NOW() WHERE id = :id AND updated_at = :updated RETURNING updated_at;
\endpick
\endif
