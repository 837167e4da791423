-- Run by scripts/test-vector.sh in a fresh database owned by the service's
-- (unprivileged) role; expected.out holds the exact output.
\set VERBOSITY default

-- A database owner may install it: the service creates it on connect.
CREATE EXTENSION vector;

-- Text form: blanks around numbers, shortest float text back.
SELECT '[1,2,3]'::vector;
SELECT ' [ 1.5 , -2e-3,3.25e10 ]  '::vector;
SELECT E'[\t1,\n2 ]'::vector;
SELECT '[0.1, 1e-45, 3.4028235e38, -0, 1e+7, 123456789]'::vector;
SELECT '[+.5, 5., 0x10]'::vector;

-- Malformed text.
SELECT ''::vector;
SELECT '1,2'::vector;
SELECT '[1,2'::vector;
SELECT '[1,,2]'::vector;
SELECT '[1,2,]'::vector;
SELECT '[,1]'::vector;
SELECT '[1 2]'::vector;
SELECT '[1,2] x'::vector;
SELECT '[a]'::vector;
SELECT '[1e]'::vector;
SELECT '[]'::vector;
SELECT '[ ]'::vector;

-- Components must be finite float4 values.
SELECT '[NaN]'::vector;
SELECT '[1, inf]'::vector;
SELECT '[-Infinity, 1]'::vector;
SELECT '[1e39]'::vector;
SELECT '[1e-50]'::vector;

-- Type modifier: one dimension, 1 to 16000.
CREATE TABLE bad (v vector(0));
CREATE TABLE bad (v vector(16001));
CREATE TABLE bad (v vector(3, 4));
SELECT '[1,2,3]'::vector(3), '[1,2]'::vector(3);
SELECT '[1,2]'::vector(3);
SELECT ('[' || rtrim(repeat('1,', 16000), ',') || ']')::vector(16000) IS NOT NULL AS max_ok;
SELECT ('[' || rtrim(repeat('1,', 16001), ',') || ']')::vector IS NOT NULL AS over_max;

-- The column's dimension holds for every way a value gets in.
CREATE TABLE t (id int, v vector(3));
SELECT format_type(atttypid, atttypmod) FROM pg_attribute
  WHERE attrelid = 't'::regclass AND attname = 'v';
INSERT INTO t VALUES (1, '[1,2,3]');
INSERT INTO t VALUES (2, NULL);
INSERT INTO t VALUES (9, '[1,2]');
INSERT INTO t VALUES (9, '[1,2,3,4]'::vector);
INSERT INTO t SELECT 9, '[7,8]'::vector;
UPDATE t SET v = '[1]' WHERE id = 1;
PREPARE ins AS INSERT INTO t VALUES ($1, $2);
EXECUTE ins(3, '[4, 5, 6]');
EXECUTE ins(9, '[4, 5]');
PREPARE upd AS UPDATE t SET v = $1 WHERE id = $2;
EXECUTE upd('[1,2,3,4]', 3);
EXECUTE upd('[3,2,1]', 3);
COPY t FROM stdin;
4	[7,8,9]
\.
COPY t FROM stdin;
9	[7,8]
\.
SELECT * FROM t ORDER BY id;

-- The service's column: 1536 components survive the round trip.
CREATE TABLE big (v vector(1536));
INSERT INTO big SELECT ('[' || string_agg((i / 8.0)::text, ',') || ']')::vector
  FROM generate_series(1, 1536) i;
SELECT length(v::text), v::text = ('[' || string_agg_result || ']') AS same_text
  FROM big, (SELECT string_agg((i / 8.0)::float4::text, ',') AS string_agg_result
             FROM generate_series(1, 1536) i) s;
INSERT INTO big VALUES ('[1,2,3]');
