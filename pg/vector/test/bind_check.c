/*
 * Sends vectors the way the service does: as text parameters whose type the
 * server infers. Prints one line per statement for the expected output.
 */
#include <stdio.h>
#include <string.h>

#include <libpq-fe.h>

/* Reports a refused statement on its output line and returns normally, so the statements after it
   still run. */
static void
run(PGconn *conn, const char *sql, int n, const char *const *values)
{
	/* The null type array leaves each parameter's type to the server; null lengths and formats
	   mean zero-terminated text, and the final 0 asks for text results. */
	PGresult   *res = PQexecParams(conn, sql, n, NULL, values, NULL, NULL, 0);
	const char *err = PQresultErrorMessage(res);

	printf("%s ->", sql);
	for (int i = 0; i < n; i++)
		printf(" %s", values[i] ? values[i] : "NULL");
	if (PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK)
	{
		printf(": ok %s", PQcmdTuples(res));
		for (int row = 0; row < PQntuples(res); row++)
			for (int col = 0; col < PQnfields(res); col++)
				printf(" %s", PQgetisnull(res, row, col) ? "NULL" : PQgetvalue(res, row, col));
		printf("\n");
	}
	else
		printf(": %.*s\n", (int) strcspn(err, "\n"), err);
	/* The message in err belongs to res, so the result may be cleared only after the printing
	   above. */
	PQclear(res);
}

int
main(int argc, char **argv)
{
	PGconn	   *conn;

	if (argc != 2)
	{
		fprintf(stderr, "usage: %s CONNINFO\n", argv[0]);
		return 2;
	}
	conn = PQconnectdb(argv[1]);
	if (PQstatus(conn) != CONNECTION_OK)
	{
		fprintf(stderr, "%s", PQerrorMessage(conn));
		return 1;
	}
	run(conn, "CREATE TABLE bound (id int, v vector(3))", 0, NULL);
	run(conn, "INSERT INTO bound (id, v) VALUES ($1, $2)", 2, (const char *const[]){"1", "[1,2,3]"});
	/* Two components do not fit vector(3), so no row is stored and id 2 stays free for the
	   attempts below. */
	run(conn, "INSERT INTO bound (id, v) VALUES ($1, $2)", 2, (const char *const[]){"2", "[1,2]"});
	run(conn, "INSERT INTO bound (id, v) VALUES ($1, $2)", 2, (const char *const[]){"2", "[1,2,NaN]"});
	run(conn, "INSERT INTO bound (id, v) VALUES ($1, $2)", 2, (const char *const[]){"2", NULL});
	/* Four components are refused, so row 1 keeps [1,2,3] until the next update. */
	run(conn, "UPDATE bound SET v = $1 WHERE id = $2", 2, (const char *const[]){"[1,2,3,4]", "1"});
	run(conn, "UPDATE bound SET v = $1 WHERE id = $2", 2, (const char *const[]){"[3,2,1]", "1"});
	run(conn, "SELECT * FROM bound WHERE v IS NOT NULL AND id = $1", 1, (const char *const[]){"1"});
	PQfinish(conn);
	return 0;
}
