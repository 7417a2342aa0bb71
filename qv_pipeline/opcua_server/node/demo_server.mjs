// qv-opcua-demo-server: a loopback OPC UA server with a few simulated variables,
// for tests, benchmarks and demonstrations. Prints its endpoint URL on one line
// on standard output once it accepts connections; SIGTERM or SIGINT end it.
//
// Variables (namespace 1, see README.md):
//   ns=1;s=Temperature  Double   slow sine around 21.5
//   ns=1;s=Pressure     Double   slow sine around 1013.25
//   ns=1;s=Counter      Int32    +1 every 100 ms
//   ns=1;s=Status       String   "running"
//   ns=1;s=Samples      Double[] five values
//   ns=1;s=FastCounter  Int32    +1 every 50 ms, from 0 at start
//   ns=1;s=Sine         Double   sine of period 5 s, set every 50 ms
import process from "node:process";

const kUsage =
  "usage: qv-opcua-demo-server [--port N] [--user NAME] [--pki DIR] [--max-sessions N]\n" +
  "  --port N          loopback TCP port, 0 picks a free one (default 4840)\n" +
  "  --user NAME       also accept this user, password from QV_OPCUA_DEMO_PASSWORD\n" +
  "  --pki DIR         keep the server's key pair and certificate here (default: one\n" +
  "                    folder per port under the temporary directory)\n" +
  "  --max-sessions N  sessions the server allows at once (default 100)\n";

function parse_args(argv) {
  const options = { port: 4840, user: "", pki: "", max_sessions: 100 };
  for (let i = 0; i < argv.length; ++i) {
    const arg = argv[i];
    if (arg === "--help" || arg === "-h") return { help: true };
    const value = argv[i + 1];
    if (arg === "--port" && value !== undefined) {
      if (!/^[0-9]{1,5}$/.test(value) || Number(value) > 65535) {
        return { error: `--port must be a number from 0 to 65535, got '${value}'` };
      }
      options.port = Number(value);
      ++i;
    } else if (arg === "--user" && value !== undefined && value !== "") {
      options.user = value;
      ++i;
    } else if (arg === "--pki" && value !== undefined && value !== "") {
      options.pki = value;
      ++i;
    } else if (arg === "--max-sessions" && value !== undefined) {
      if (!/^[0-9]{1,6}$/.test(value) || Number(value) < 1) {
        return { error: `--max-sessions must be a number from 1, got '${value}'` };
      }
      options.max_sessions = Number(value);
      ++i;
    } else {
      return { error: `unexpected argument '${arg}'` };
    }
  }
  return options;
}

// A port of 0 must be resolved before node-opcua builds its endpoint
// descriptions, which carry the port number.
async function free_port() {
  const net = await import("node:net");
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const port = probe.address().port;
      probe.close(() => resolve(port));
    });
  });
}

function add_variables(server, opcua) {
  const address_space = server.engine.addressSpace;
  const namespace = address_space.getOwnNamespace();
  const device = namespace.addObject({ organizedBy: address_space.rootFolder.objects, browseName: "QvDemo" });
  const started = Date.now();
  let counter = 0;
  setInterval(() => { counter = (counter + 1) | 0; }, 100).unref();
  const seconds = () => (Date.now() - started) / 1000;
  const variable = (name, data_type, value_rank, get) =>
    namespace.addVariable({
      componentOf: device,
      browseName: name,
      nodeId: `s=${name}`,
      dataType: data_type,
      valueRank: value_rank,
      minimumSamplingInterval: 100,
      value: { get: () => new opcua.Variant(get()) },
    });
  variable("Temperature", "Double", -1, () => ({ dataType: opcua.DataType.Double, value: 21.5 + Math.sin(seconds() / 10) }));
  variable("Pressure", "Double", -1, () => ({ dataType: opcua.DataType.Double, value: 1013.25 + 5 * Math.sin(seconds() / 30) }));
  variable("Counter", "Int32", -1, () => ({ dataType: opcua.DataType.Int32, value: counter }));
  variable("Status", "String", -1, () => ({ dataType: opcua.DataType.String, value: "running" }));
  // Fast values for subscriptions: set at 20 Hz with their source time, so
  // every change reaches the subscribers (sampling interval 0: each change).
  const fast = (name, data_type) => namespace.addVariable({
    componentOf: device,
    browseName: name,
    nodeId: `s=${name}`,
    dataType: data_type,
    minimumSamplingInterval: 0,
  });
  const fast_counter = fast("FastCounter", "Int32");
  const sine = fast("Sine", "Double");
  let fast_count = 0;
  const tick = () => {
    const now = new Date();
    fast_counter.setValueFromSource({ dataType: opcua.DataType.Int32, value: fast_count },
      opcua.StatusCodes.Good, now);
    sine.setValueFromSource({ dataType: opcua.DataType.Double, value: Math.sin(2 * Math.PI * seconds() / 5) },
      opcua.StatusCodes.Good, now);
    fast_count = (fast_count + 1) | 0;
  };
  tick();
  setInterval(tick, 50).unref();
  variable("Samples", "Double", 1, () => ({
    dataType: opcua.DataType.Double,
    arrayType: opcua.VariantArrayType.Array,
    value: new Float64Array([1.5, 2.5, 3.5, 4.5, 5.5]),
  }));
}

async function main() {
  const options = parse_args(process.argv.slice(2));
  if (options.help) {
    process.stdout.write(kUsage);
    return 0;
  }
  if (options.error) {
    process.stderr.write(`qv-opcua-demo-server: ${options.error}\n${kUsage}`);
    return 2;
  }
  const password = process.env.QV_OPCUA_DEMO_PASSWORD ?? "";
  if (options.user && !password) {
    process.stderr.write("qv-opcua-demo-server: --user needs QV_OPCUA_DEMO_PASSWORD\n");
    return 2;
  }
  // The stack writes start-up notices with console.log; standard output is for the endpoint line.
  console.log = console.error;
  console.info = console.error;
  const opcua = await import("node-opcua");
  const os = await import("node:os");
  const path = await import("node:path");
  const user_id = typeof process.getuid === "function" ? process.getuid() : "user";
  const start_on = async (port) => {
    // Like a real server it keeps its certificate across restarts on one port;
    // a demo accepts any client certificate.
    const pki = options.pki || path.join(os.tmpdir(), `qv-opcua-demo-${user_id}`, `pki-${port}`);
    const certificate_manager = new opcua.OPCUACertificateManager({
      rootFolder: pki,
      automaticallyAcceptUnknownCertificate: true,
    });
    const server = new opcua.OPCUAServer({
      port,
      // Bound to loopback: a demo is no server for the network.
      host: "127.0.0.1",
      hostname: "127.0.0.1",
      alternateHostname: ["127.0.0.1"],
      resourcePath: "/qv-demo",
      nodeset_filename: [opcua.nodesets.standard],
      serverCertificateManager: certificate_manager,
      securityModes: [opcua.MessageSecurityMode.None, opcua.MessageSecurityMode.Sign, opcua.MessageSecurityMode.SignAndEncrypt],
      securityPolicies: [opcua.SecurityPolicy.None, opcua.SecurityPolicy.Basic256Sha256],
      allowAnonymous: true,
      userManager: {
        isValidUser: (user, pass) => options.user !== "" && user === options.user && pass === password,
      },
      buildInfo: { productName: "qv-opcua-demo-server" },
      serverCapabilities: { maxSessions: options.max_sessions },
    });
    try {
      await server.initialize();
      add_variables(server, opcua);
      await server.start();
    } catch (error) {
      await server.shutdown(0).catch(() => {});
      throw error;
    }
    return server;
  };
  // A free port found for --port 0 may be taken by another program before the
  // server binds it: then it tries another, a few times.
  let port = options.port === 0 ? await free_port() : options.port;
  let server;
  for (let attempt = 1; ; ++attempt) {
    try {
      server = await start_on(port);
      break;
    } catch (error) {
      const taken = String(error && (error.code || error.message)).includes("EADDRINUSE");
      if (options.port !== 0 || !taken || attempt >= 5) throw error;
      port = await free_port();
    }
  }
  process.stdout.write(`opc.tcp://127.0.0.1:${port}/qv-demo\n`);
  const stop = async () => {
    await server.shutdown(0);
    process.exit(0);
  };
  process.once("SIGTERM", stop);
  process.once("SIGINT", stop);
  return undefined;
}

main().then(
  (code) => {
    if (code !== undefined) process.exit(code);
  },
  (error) => {
    process.stderr.write(`qv-opcua-demo-server: ${error.message.split("\n")[0]}\n`);
    process.exit(1);
  });
