-- POST /api/v1/memories: in one transaction that first takes the user's intake lock (sent with
-- BEGIN in one exchange), the duplicate search over the user's 100 first listed memories, then
-- (70%) the insert of a new memory or (30%) the update of the stored memory a near-duplicate is
-- merged into, made only while that memory is as listed. pgbench cannot send a NULL parameter, so
-- the insert's embedding and expiry, always NULL from this route, are written as NULL in the text
-- instead of $10 and $11; the lock's second key, a hash of the user the service computes itself,
-- is computed by the server here.
\set zero 0
\set hundred 100
\set r random(1, 100)
\if :r <= 70
\pick new
BEGIN;
SELECT pg_advisory_xact_lock(1363758676, hashtext(:u));
SELECT id, user_id, content, summary, category, priority, importance, keywords, session_id, source, access_count, last_access, created_at, updated_at, expires_at FROM memory_entries WHERE user_id = :u AND priority >= :zero ORDER BY priority DESC, importance DESC, created_at DESC LIMIT :hundred OFFSET :zero;
INSERT INTO memory_entries (user_id, content, summary, category, priority, importance, keywords, session_id, source, embedding, expires_at) VALUES (:u, :content, :summary, :category, :priority, :importance, :keywords, :session, :source, NULL, NULL) RETURNING id, created_at;
COMMIT;
\endpick
\else
\pick dup
BEGIN;
SELECT pg_advisory_xact_lock(1363758676, hashtext(:u));
SELECT id, user_id, content, summary, category, priority, importance, keywords, session_id, source, access_count, last_access, created_at, updated_at, expires_at FROM memory_entries WHERE user_id = :u AND priority >= :zero ORDER BY priority DESC, importance DESC, created_at DESC LIMIT :hundred OFFSET :zero;
UPDATE memory_entries SET content = :content, summary = :summary, category = :category, priority = :priority, importance = :importance, keywords = :keywords, source = :source, updated_at = NOW() WHERE id = :id AND updated_at = :updated RETURNING updated_at;
COMMIT;
\endpick
\endif
