// Session worker of the qv-opcua-server owner. It keeps one OPC UA session per
// endpoint (and security/user choice) open between reads, so a read costs one
// round trip instead of a stack start-up and a session handshake.
//
// Started by the owner process with: node session_worker.mjs --dir <private dir>
// Requests arrive on standard input, replies leave on file descriptor 3, one per
// line, each prefixed with the owner's request id and a space:
//   in:  "<id> {"v":1,"op":"read","endpoint":..,"nodes":{..},"timeoutMs":..,
//              "securityMode":..,"securityPolicy":..,"user":..,"password":..}"
//   out: "<id> {"ok":true,"data":{..}}" or "<id> {"ok":false,"error":"<reason>"}"
// Standard output and error go to the owner's log; the stack writes notices there.
// End of standard input closes every session and ends the worker.
import fs from "node:fs";
import path from "node:path";
import process from "node:process";
import readline from "node:readline";

import { to_result_entry, bad_entry } from "./values.mjs";

console.log = console.error;
console.info = console.error;

const private_dir = (() => {
  const at = process.argv.indexOf("--dir");
  return at > 0 && process.argv[at + 1] ? process.argv[at + 1] : null;
})();

const replies = fs.createWriteStream(null, { fd: 3 });
let opcua;
try {
  opcua = await import("node-opcua");
} catch (error) {
  // The owner passes this reason on to every waiting front end.
  const reason = `cannot load node-opcua (run npm ci in ${path.dirname(process.argv[1])}): ` +
    String(error.message).split("\n")[0];
  replies.write(`* ${reason}\n`, () => process.exit(1));
  await new Promise(() => {});
}
let certificate_manager = null;

function log(text) {
  process.stderr.write(`${new Date().toISOString()} worker: ${text}\n`);
}

function reply(id, body) {
  replies.write(`${id} ${JSON.stringify({ v: 1, ...body })}\n`);
}

function first_line(error) {
  const text = error && error.message ? error.message : String(error);
  return text.split("\n").find((line) => line.trim() !== "")?.trim() ?? "unknown error";
}

class TimeoutError extends Error {}

function with_deadline(promise, deadline, what) {
  const remaining = deadline - Date.now();
  if (remaining <= 0) return Promise.reject(new TimeoutError(what));
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new TimeoutError(what)), remaining);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

// Key of a reusable session: everything that decides how it was opened.
function session_key(request) {
  return JSON.stringify([request.endpoint, request.securityMode, request.securityPolicy,
    request.user, request.password]);
}

function client_certificates() {
  // The client's own key pair is made once and kept in the private directory.
  if (!certificate_manager) {
    certificate_manager = new opcua.OPCUACertificateManager({
      rootFolder: path.join(private_dir ?? ".", "pki"),
      automaticallyAcceptUnknownCertificate: true,
    });
  }
  return certificate_manager;
}

const sessions = new Map();

async function open_session(request) {
  const client = opcua.OPCUAClient.create({
    applicationName: "qv-opcua-server",
    endpointMustExist: false,
    securityMode: opcua.MessageSecurityMode[request.securityMode],
    securityPolicy: opcua.SecurityPolicy[request.securityPolicy],
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 500 },
    keepSessionAlive: true,
    clientCertificateManager: client_certificates(),
  });
  const key = session_key(request);
  const forget = (why) => {
    const entry = sessions.get(key);
    if (entry && entry.client === client) {
      sessions.delete(key);
      log(`session to ${request.endpoint} dropped: ${why}`);
      client.disconnect().catch(() => {});
    }
  };
  client.on("connection_lost", () => forget("connection lost"));
  client.on("close", () => forget("connection closed"));
  client.on("backoff", () => forget("server unreachable"));
  try {
    await client.connect(request.endpoint);
    const identity = request.user
      ? { type: opcua.UserTokenType.UserName, userName: request.user, password: request.password }
      : { type: opcua.UserTokenType.Anonymous };
    const session = await client.createSession(identity);
    session.on("session_closed", () => forget("session closed"));
    log(`session to ${request.endpoint} opened (${request.securityMode})`);
    return { client, session };
  } catch (error) {
    client.disconnect().catch(() => {});
    throw error;
  }
}

// Concurrent reads of one endpoint wait for the same session opening.
function session_for(request) {
  const key = session_key(request);
  let entry = sessions.get(key);
  if (!entry) {
    entry = { client: null, ready: null };
    entry.ready = open_session(request).then(
      (opened) => {
        entry.client = opened.client;
        return opened.session;
      },
      (error) => {
        if (sessions.get(key) === entry) sessions.delete(key);
        throw error;
      });
    sessions.set(key, entry);
  }
  return entry.ready;
}

function drop_session(request) {
  const key = session_key(request);
  const entry = sessions.get(key);
  if (!entry) return;
  sessions.delete(key);
  if (entry.client) entry.client.disconnect().catch(() => {});
}

async function read(request) {
  const deadline = Date.now() + request.timeoutMs;
  const names = Object.keys(request.nodes);
  const result = {};
  const to_read = [];
  for (const name of names) {
    try {
      const node_id = opcua.resolveNodeId(request.nodes[name]);
      to_read.push({ name, request: { nodeId: node_id, attributeId: opcua.AttributeIds.Value } });
      result[name] = null;
    } catch {
      result[name] = bad_entry("BadNodeIdInvalid");
    }
  }
  if (to_read.length > 0) {
    // A session that broke since the last read gets one fresh attempt within the timeout.
    let values;
    for (let attempt = 0; ; ++attempt) {
      try {
        const session = await with_deadline(session_for(request), deadline,
          `cannot connect to ${request.endpoint} within ${request.timeoutMs / 1000} s`);
        values = await with_deadline(session.read(to_read.map((entry) => entry.request), 0),
          deadline, `no answer from ${request.endpoint} within ${request.timeoutMs / 1000} s`);
        break;
      } catch (error) {
        if (error instanceof TimeoutError) throw error;
        drop_session(request);
        if (attempt >= 1 || Date.now() >= deadline) {
          throw new Error(`cannot read from ${request.endpoint}: ${first_line(error)}`);
        }
      }
    }
    to_read.forEach((entry, index) => {
      result[entry.name] = to_result_entry(values[index], opcua);
    });
  }
  return result;
}

async function handle(id, text) {
  let request;
  try {
    request = JSON.parse(text);
  } catch {
    reply(id, { ok: false, error: "malformed request" });
    return;
  }
  if (request.v !== 1 || request.op !== "read") {
    reply(id, { ok: false, error: `unsupported request version or operation` });
    return;
  }
  try {
    reply(id, { ok: true, data: await read(request) });
  } catch (error) {
    reply(id, { ok: false, error: error instanceof TimeoutError ? error.message : first_line(error) });
  }
}

async function close_all() {
  const closing = [...sessions.values()].map((entry) =>
    entry.client ? with_deadline(entry.client.disconnect(), Date.now() + 1000, "close").catch(() => {}) : null);
  sessions.clear();
  await Promise.all(closing);
}

const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on("line", (line) => {
  const space = line.indexOf(" ");
  if (space <= 0) return;
  handle(line.slice(0, space), line.slice(space + 1));
});
lines.on("close", async () => {
  await close_all();
  process.exit(0);
});
log("ready");
