// Runs one SQL text through DuckDB (an in-memory database) and prints the
// result rows as one line of JSON: an array of objects keyed by column name.
// The store tests use it as a reader that shares no code with the writer.
// Usage: node query.mjs "<sql>"; exit 0 with the rows on stdout, or exit 1
// with the error on stderr.
import { DuckDBInstance } from '@duckdb/node-api';

async function main() {
  const sql = process.argv[2];
  if (sql === undefined || process.argv.length !== 3) {
    process.stderr.write('usage: node query.mjs "<sql>"\n');
    return 1;
  }
  try {
    const instance = await DuckDBInstance.create(':memory:');
    const connection = await instance.connect();
    const reader = await connection.runAndReadAll(sql);
    process.stdout.write(JSON.stringify(reader.getRowObjectsJson()) + '\n');
    connection.closeSync();
    return 0;
  } catch (error) {
    process.stderr.write(`${error && error.message ? error.message : String(error)}\n`);
    return 1;
  }
}

process.exitCode = await main();
