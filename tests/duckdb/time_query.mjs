// Times one SQL text in DuckDB: runs it once to warm up, then `runs` times,
// and prints one line of JSON with the median and the fastest run in
// milliseconds and the number of result rows. Start-up is not counted.
// Usage: node time_query.mjs <runs> "<sql>"
import { DuckDBInstance } from '@duckdb/node-api';

async function main() {
  const runs = Number(process.argv[2]);
  const sql = process.argv[3];
  if (!Number.isInteger(runs) || runs < 1 || sql === undefined || process.argv.length !== 4) {
    process.stderr.write('usage: node time_query.mjs <runs> "<sql>"\n');
    return 1;
  }
  try {
    const instance = await DuckDBInstance.create(':memory:');
    const connection = await instance.connect();
    let rows = (await connection.runAndReadAll(sql)).getRows().length;
    const times = [];
    for (let i = 0; i < runs; ++i) {
      const start = process.hrtime.bigint();
      rows = (await connection.runAndReadAll(sql)).getRows().length;
      times.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
    times.sort((a, b) => a - b);
    const median = times[Math.floor(times.length / 2)];
    process.stdout.write(JSON.stringify({ median_ms: median, min_ms: times[0], rows }) + '\n');
    connection.closeSync();
    return 0;
  } catch (error) {
    process.stderr.write(`${error && error.message ? error.message : String(error)}\n`);
    return 1;
  }
}

process.exitCode = await main();
