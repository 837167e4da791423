-- GET /api/v1/thinking/stats: the statistics over all logs.
SELECT COALESCE(COUNT(*), 0), COALESCE(SUM(tool_call_count), 0), COALESCE(AVG(content_length), 0), COALESCE(MAX(created_at)::TEXT, '') FROM thinking_logs;
