-- GET /api/v1/thinking?user_id=U (half the requests) or GET /api/v1/thinking (all users): the
-- 20 newest logs.
\set zero 0
\set twenty 20
\set r random(1, 100)
\if :r <= 50
\pick users
SELECT id, user_id, content, tool_calls, tool_call_count, content_length, created_at FROM thinking_logs WHERE user_id = :u ORDER BY created_at DESC LIMIT :twenty OFFSET :zero;
\endpick
\else
SELECT id, user_id, content, tool_calls, tool_call_count, content_length, created_at FROM thinking_logs ORDER BY created_at DESC LIMIT :twenty OFFSET :zero;
\endif
