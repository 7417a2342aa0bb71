// Counts the rows of one pipeline's pushed files with Polars, read straight
// from the bucket as one Hive-partitioned table (date=YYYY-MM-DD), and prints
// "<rows> <dates>". A reader that shares no code with qv-tessary.
// Usage: node count.mjs ENDPOINT s3://BUCKET/PREFIX/ID (credentials from
// AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY)
import pl from 'nodejs-polars';

const [endpoint, location] = process.argv.slice(2);
try {
  const frame = pl
    .scanParquet(`${location}/date=*/*.parquet`, {
      hivePartitioning: true,
      cloudOptions: {
        aws_endpoint_url: endpoint,
        aws_allow_http: 'true',
        aws_access_key_id: process.env.AWS_ACCESS_KEY_ID,
        aws_secret_access_key: process.env.AWS_SECRET_ACCESS_KEY,
        aws_region: 'us-east-1',
        aws_virtual_hosted_style_request: 'false',
      },
    })
    .collectSync();
  const dates = frame.getColumn('date').unique().len();
  process.stdout.write(`${frame.height} ${dates}\n`);
} catch (error) {
  process.stderr.write(`${error && error.message ? error.message : String(error)}\n`);
  process.exitCode = 1;
}
