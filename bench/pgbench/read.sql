-- GET /api/v1/memories/{id}: the read by id, then the access count that the read starts.
\pick read
SELECT id, user_id, content, summary, category, priority, importance, keywords, session_id, source, access_count, last_access, created_at, updated_at, expires_at FROM memory_entries WHERE id = :id;
UPDATE memory_entries SET access_count = access_count + 1, last_access = NOW() WHERE id = :id;
\endpick
