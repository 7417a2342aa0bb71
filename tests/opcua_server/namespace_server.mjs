// A node-opcua server for the tests of nsu= NodeIds and operation limits.
// usage: node namespace_server.mjs --modules DIR --port N --order alpha,beta
//                                  [--variables N] [--max-nodes-per-read N] [--tick-ms N]
// Each namespace of --order (registered in that order) holds s=Name, a String
// naming the namespace, and s=V0 .. s=V<N-1>, Int32 variables of their index.
// Prints its endpoint once it accepts connections; SIGTERM ends it.
import { createRequire } from "node:module";
import path from "node:path";
import process from "node:process";

const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
};
const require = createRequire(path.join(option("--modules", "."), "node-opcua", "package.json"));
console.log = console.error;
console.info = console.error;
const opcua = require("node-opcua");

// The endpoint descriptions carry the port: a free one is chosen first.
async function free_port() {
  const net = await import("node:net");
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const chosen = probe.address().port;
      probe.close(() => resolve(chosen));
    });
  });
}
const port = Number(option("--port", "0")) || await free_port();
const order = option("--order", "alpha,beta").split(",");
const variables = Number(option("--variables", "0"));
const max_nodes_per_read = Number(option("--max-nodes-per-read", "0"));
// With a tick, every V variable counts up once per tick (for load benchmarks).
const tick_ms = Number(option("--tick-ms", "0"));

const server = new opcua.OPCUAServer({
  port,
  host: "127.0.0.1",
  hostname: "127.0.0.1",
  alternateHostname: ["127.0.0.1"],
  resourcePath: "/qv-test",
  nodeset_filename: [opcua.nodesets.standard],
  serverCertificateManager: new opcua.OPCUACertificateManager({
    rootFolder: path.join(option("--pki", "."), `pki-${port}`),
    automaticallyAcceptUnknownCertificate: true,
  }),
  serverCapabilities: max_nodes_per_read > 0
    ? { maxSessions: 20, operationLimits: { maxNodesPerRead: max_nodes_per_read } }
    : { maxSessions: 20 },
});
await server.initialize();
const address_space = server.engine.addressSpace;
for (const name of order) {
  const namespace = address_space.registerNamespace(`urn:qv-test:${name}`);
  const folder = namespace.addObject({ organizedBy: address_space.rootFolder.objects, browseName: name });
  const add = (id, data_type, value) => namespace.addVariable({
    componentOf: folder, browseName: id, nodeId: `s=${id}`, dataType: data_type,
    value: { dataType: opcua.DataType[data_type], value },
  });
  add("Name", "String", name);
  for (let i = 0; i < variables; ++i) {
    const variable = add(`V${i}`, "Int32", i);
    if (tick_ms > 0) {
      let value = i;
      setInterval(() => {
        value = (value + 1) | 0;
        variable.setValueFromSource({ dataType: opcua.DataType.Int32, value });
      }, tick_ms);
    }
  }
}
await server.start();
process.stdout.write(`opc.tcp://127.0.0.1:${port}/qv-test\n`);
process.once("SIGTERM", async () => {
  await server.shutdown(0);
  process.exit(0);
});
