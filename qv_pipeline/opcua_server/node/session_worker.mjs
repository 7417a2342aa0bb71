// Session worker of the qv-opcua-server owner. It keeps one OPC UA session per
// endpoint (and security/user choice) open between reads, so a read costs one
// round trip instead of a stack start-up and a session handshake. Sessions
// unused for a while are closed, and their number is capped.
//
// Started by the owner process with: node session_worker.mjs --dir <private dir>
// Requests arrive on standard input, replies leave on file descriptor 3, one per
// line, each prefixed with the owner's request id and a space:
//   in:  "<id> {"v":1,"op":"read","endpoint":..,"nodes":{..},"timeoutMs":..,
//              "securityMode":..,"securityPolicy":..,"user":..,"password":..,"trust":..}"
//        "<id> {"v":1,"op":"browse","endpoint":..,"node":..,"depth":..,"maxNodes":..,
//              "timeoutMs":.., and the read's security, user and trust members}"
//        "<id> {"v":1,"op":"trust","endpoint":..,"timeoutMs":..,"thumbprint":..}"
//   out: "<id> {"ok":true,"data":{..}}" or "<id> {"ok":false,"error":"<reason>"}"
// Besides replies it says "+ ready" once the OPC UA stack has loaded, and
// "* <reason>" when it cannot run.
// Standard output and error go to the owner's log; the stack writes notices there.
// End of standard input closes every session and ends the worker.
//
// Server certificates of secured sessions are judged here. The private
// directory's pki/ holds the client's key pair, trusted/ and rejected/
// certificates, and pins.json: the certificate trusted for each server
// (host:port) on first use.
import crypto from "node:crypto";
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
// The stack has loaded: from now on requests are served within their timeout.
replies.write("+ ready\n");
let certificate_manager = null;

// A whole number of seconds or sessions from the environment, else the default.
function setting(name, fallback) {
  const text = process.env[name] ?? "";
  return /^[0-9]+$/.test(text) && Number(text) >= 1 ? Number(text) : fallback;
}
const session_idle_ms = setting("QV_OPCUA_SESSION_IDLE_SECONDS", 60) * 1000;
const max_sessions = setting("QV_OPCUA_MAX_SESSIONS", 64);
// A subscription's consumer that has not read for this long is dropped with its queues.
const consumer_idle_ms = setting("QV_OPCUA_CONSUMER_IDLE_SECONDS", 300) * 1000;
// How often an idle session asks the server for a sign of life; a session
// without any answer for three such intervals has stalled and is dropped.
const keepalive_ms = setting("QV_OPCUA_KEEPALIVE_SECONDS", 5) * 1000;
const kStallIntervals = 3;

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
// A server certificate was refused: trying again cannot help.
class TrustError extends Error {}

function with_deadline(promise, deadline, what) {
  const remaining = deadline - Date.now();
  if (remaining <= 0) return Promise.reject(new TimeoutError(what));
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new TimeoutError(what)), remaining);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

// The server an endpoint text reaches, spelled one way: host in lower case,
// the port explicit, nothing after the path. Spellings of one server then
// share its sessions instead of each taking one of the server's.
function normalised_endpoint(endpoint) {
  const match = /^opc\.tcp:\/\/(\[[^\]]*\]|[^/:?#]*)(?::([0-9]*))?([^?#]*)/i.exec(endpoint);
  if (!match) return endpoint;
  return `opc.tcp://${match[1].toLowerCase()}:${match[2] || "4840"}${match[3]}`;
}

// Key of a reusable session: everything that decides how it was opened.
function session_key(request) {
  return JSON.stringify([normalised_endpoint(request.endpoint), request.securityMode,
    request.securityPolicy, request.user, request.password]);
}

// The server behind an endpoint text, whatever its path or spelling: host:port.
function server_key(endpoint) {
  try {
    const url = new URL(endpoint);
    return `${url.hostname.toLowerCase()}:${url.port || "4840"}`;
  } catch {
    return endpoint.toLowerCase();
  }
}

function client_certificates() {
  // The client's own key pair is made once and kept in the private directory.
  if (!certificate_manager) {
    certificate_manager = new opcua.OPCUACertificateManager({
      rootFolder: path.join(private_dir ?? ".", "pki"),
      automaticallyAcceptUnknownCertificate: false,
    });
  }
  return certificate_manager;
}

// The client's key pair is made by the first client that needs it; clients
// that would make it at the same moment overwrite each other's halves.
let key_pair = null;
function client_key_pair(client) {
  if (!key_pair) {
    key_pair = (async () => {
      await client_certificates().initialize();
      await client.createDefaultCertificate();
    })();
    key_pair.catch(() => {
      key_pair = null;
    });
  }
  return key_pair;
}

// --- Server certificates -------------------------------------------------

const pins_file = path.join(private_dir ?? ".", "pki", "pins.json");

function read_pins() {
  try {
    const pins = JSON.parse(fs.readFileSync(pins_file, "utf8"));
    if (pins && typeof pins.servers === "object" && pins.servers !== null) return pins;
  } catch (error) {
    if (error.code !== "ENOENT") log(`ignoring unreadable ${pins_file}: ${first_line(error)}`);
  }
  return { version: 1, servers: {} };
}

// Written aside and renamed, so a crash never leaves half a file.
function write_pins(pins) {
  const temporary = `${pins_file}.${process.pid}.tmp`;
  fs.writeFileSync(temporary, JSON.stringify(pins, null, 2) + "\n", { mode: 0o600 });
  fs.renameSync(temporary, pins_file);
}

// The first certificate of a DER chain: one SEQUENCE with its length.
function leaf_certificate(chain) {
  const der = Array.isArray(chain) ? chain[0] : chain;
  if (!Buffer.isBuffer(der) || der.length < 2 || der[0] !== 0x30) return der;
  let length = der[1];
  let offset = 2;
  if (length & 0x80) {
    const bytes = length & 0x7f;
    length = 0;
    for (let i = 0; i < bytes; ++i) length = length * 256 + der[2 + i];
    offset += bytes;
  }
  return der.subarray(0, Math.min(der.length, offset + length));
}

function thumbprint_of(chain) {
  return crypto.createHash("sha1").update(leaf_certificate(chain)).digest("hex");
}

function trust_command(endpoint) {
  return `qv-opcua-server trust --endpoint ${endpoint}`;
}

// Decides on a server certificate the stack is about to accept for a secured
// session. Returns the status for the stack and, when refused, why.
async function judge_certificate(manager, endpoint, trust, chain) {
  const thumbprint = thumbprint_of(chain);
  const server = server_key(endpoint);
  const untrusted = opcua.StatusCodes.BadCertificateUntrusted;
  if (trust === "strict") {
    // Unknown certificates land in rejected/, where an operator may move them.
    const status = await manager.checkCertificate(chain);
    if (status.isGood()) return { status };
    return {
      status,
      refusal: `the certificate ${thumbprint} of ${endpoint} is not trusted (${status.name}): ` +
        `strict trust accepts only certificates in ${manager.trustedFolder}; ` +
        `to trust it: ${trust_command(endpoint)}`,
    };
  }
  const pins = read_pins();
  const pin = pins.servers[server];
  if (pin && pin.thumbprint !== thumbprint) {
    await manager.rejectCertificate(chain).catch(() => {});
    log(`refused certificate ${thumbprint} of ${endpoint}: ${server} is pinned to ${pin.thumbprint}`);
    return {
      status: untrusted,
      refusal: `the server at ${endpoint} presents the certificate ${thumbprint}, but ` +
        `${server} is trusted with the certificate ${pin.thumbprint}; if its certificate was ` +
        `replaced on purpose, trust the new one: ${trust_command(endpoint)}`,
    };
  }
  await manager.trustCertificate(chain);
  const status = await manager.checkCertificate(chain);
  if (!status.isGood()) {
    return { status, refusal: `the certificate ${thumbprint} of ${endpoint} is not valid (${status.name})` };
  }
  if (!pin) {
    pins.servers[server] = {
      thumbprint,
      certificate: leaf_certificate(chain).toString("base64"),
      endpoint,
      since: new Date().toISOString(),
    };
    write_pins(pins);
    log(`trusted certificate ${thumbprint} for ${server} on first use`);
  }
  return { status };
}

// The shared certificate manager, with this connection's judgement of the
// server certificate; everything else goes to the manager itself.
function judging_manager(endpoint, trust, verdict) {
  const manager = client_certificates();
  return new Proxy(manager, {
    get(target, name) {
      if (name === "checkCertificate") {
        return (chain, callback) => {
          const judged = judge_certificate(target, endpoint, trust, chain).then((result) => {
            verdict.refusal = result.refusal ?? null;
            return result.status;
          });
          if (typeof callback !== "function") return judged;
          judged.then((status) => callback(null, status), (error) => callback(error));
          return undefined;
        };
      }
      const value = Reflect.get(target, name, target);
      return typeof value === "function" ? value.bind(target) : value;
    },
  });
}

// --- Sessions --------------------------------------------------------------

// key -> { client, session, ready, server, last_used, busy }
const sessions = new Map();

async function close_entry(key, entry, why) {
  if (sessions.get(key) === entry) {
    sessions.delete(key);
    feed_lost(key, why);
  }
  log(`session to ${JSON.parse(key)[0]} closed: ${why}`);
  const deadline = Date.now() + 2000;
  if (entry.session) {
    await with_deadline(entry.session.close(), deadline, "close").catch(() => {});
  }
  if (entry.client) await with_deadline(entry.client.disconnect(), deadline, "close").catch(() => {});
}

// The idle session used longest ago, preferring one to the given server.
function oldest_idle(server) {
  let found = null;
  for (const [key, entry] of sessions) {
    if (entry.busy > 0 || !entry.session) continue;
    const better = !found ||
      (entry.server === server) > (found.entry.server === server) ||
      ((entry.server === server) === (found.entry.server === server) &&
        entry.last_used < found.entry.last_used);
    if (better) found = { key, entry };
  }
  return found;
}

// Keeps the number of open sessions below the cap before one more opens.
async function make_room(server) {
  const open_count = () => [...sessions.values()].filter((entry) => entry.session).length;
  while (open_count() >= max_sessions) {
    const victim = oldest_idle(server);
    if (!victim) return;  // all busy: the cap is passed for a moment
    await close_entry(victim.key, victim.entry, `at most ${max_sessions} sessions are kept`);
  }
}

// Sessions to one server open one after the other: opened at once they
// would race for the server's last free sessions.
const openings = new Map();  // server -> the last opening, settled or not
function one_at_a_time(server, action) {
  const run = (openings.get(server) ?? Promise.resolve()).then(action);
  const settled = run.then(() => {}, () => {});
  openings.set(server, settled);
  settled.then(() => {
    if (openings.get(server) === settled) openings.delete(server);
  });
  return run;
}

function sweep_idle_sessions() {
  const now = Date.now();
  for (const [key, entry] of sessions) {
    // A subscription's consumers keep its session; their idle end ends it.
    if (feeds.has(key)) continue;
    if (entry.busy === 0 && entry.session && now - entry.last_used >= session_idle_ms) {
      close_entry(key, entry, `unused for ${Math.round((now - entry.last_used) / 1000)} s`);
    }
  }
}
setInterval(sweep_idle_sessions, Math.min(5000, Math.max(250, session_idle_ms / 4))).unref();

async function create_session(client, identity, server) {
  // A server with all its sessions taken may be full of our own idle ones.
  for (;;) {
    try {
      return await client.createSession(identity);
    } catch (error) {
      const victim = /BadTooManySessions/.test(String(error?.message)) ? oldest_idle(server) : null;
      if (!victim) throw error;
      await close_entry(victim.key, victim.entry, `${server} has no session to spare`);
    }
  }
}

// What a request is split by when the server states no limit: larger
// requests make messages that servers and clients refuse.
const kDefaultOperationLimit = 1000;

// Per session, as a restarted server may order its namespaces differently
// and change its limits: its namespace array (for nsu= NodeIds) and how many
// nodes one Read or Browse call may carry.
async function server_facts(session) {
  const V = opcua.VariableIds;
  const ids = [V.Server_NamespaceArray, V.Server_ServerCapabilities_OperationLimits_MaxNodesPerRead,
    V.Server_ServerCapabilities_OperationLimits_MaxNodesPerBrowse,
    V.Server_ServerCapabilities_OperationLimits_MaxMonitoredItemsPerCall];
  const values = await session.read(ids.map((id) => ({
    nodeId: opcua.makeNodeId(id, 0), attributeId: opcua.AttributeIds.Value })));
  const limit = (data_value) => {
    const value = Number(data_value?.statusCode?.isGood() ? data_value.value?.value : 0);
    return Number.isInteger(value) && value > 0 ? Math.min(value, kDefaultOperationLimit)
      : kDefaultOperationLimit;
  };
  const namespaces = values[0].statusCode.isGood() && Array.isArray(values[0].value?.value)
    ? values[0].value.value.map(String) : ["http://opcfoundation.org/UA/"];
  return { namespaces, max_read: limit(values[1]), max_browse: limit(values[2]),
    max_monitored: limit(values[3]) };
}

async function open_session(request, entry) {
  const verdict = { refusal: null };
  const client = opcua.OPCUAClient.create({
    applicationName: "qv-opcua-server",
    endpointMustExist: false,
    securityMode: opcua.MessageSecurityMode[request.securityMode],
    securityPolicy: opcua.SecurityPolicy[request.securityPolicy],
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 500 },
    keepSessionAlive: true,
    keepAliveInterval: keepalive_ms,
    clientCertificateManager: judging_manager(request.endpoint, request.trust ?? "first-use", verdict),
  });
  const key = session_key(request);
  const forget = (why) => {
    if (sessions.get(key) === entry && entry.client === client) {
      sessions.delete(key);
      log(`session to ${request.endpoint} dropped: ${why}`);
      client.disconnect().catch(() => {});
      feed_lost(key, why);
    }
  };
  entry.forget = forget;
  client.on("connection_lost", () => forget("connection lost"));
  client.on("close", () => forget("connection closed"));
  client.on("backoff", () => forget("server unreachable"));
  try {
    await client_key_pair(client);
    await client.connect(normalised_endpoint(request.endpoint));
    const identity = request.user
      ? { type: opcua.UserTokenType.UserName, userName: request.user, password: request.password }
      : { type: opcua.UserTokenType.Anonymous };
    const session = await create_session(client, identity, entry.server);
    session.on("session_closed", () => forget("session closed"));
    const server = await server_facts(session);
    log(`session to ${request.endpoint} opened (${request.securityMode})`);
    return { client, session, ...server };
  } catch (error) {
    client.disconnect().catch(() => {});
    if (verdict.refusal) throw new TrustError(verdict.refusal);
    throw error;
  }
}

// Concurrent reads of one endpoint wait for the same session opening.
function session_for(request) {
  const key = session_key(request);
  let entry = sessions.get(key);
  if (!entry) {
    const server = server_key(request.endpoint);
    entry = { client: null, session: null, ready: null, server, last_used: Date.now(), busy: 0 };
    const opening = entry;
    entry.ready = one_at_a_time(server, async () => {
      await make_room(server);
      return open_session(request, opening);
    }).then(
      (opened) => {
        opening.client = opened.client;
        opening.session = opened.session;
        opening.opened_at = Date.now();
        // Dropped while it opened (its reader gave up): not kept.
        if (sessions.get(key) !== opening) close_entry(key, opening, "no longer wanted");
        return opened;
      },
      (error) => {
        if (sessions.get(key) === opening) sessions.delete(key);
        throw error;
      });
    // Whoever waits hears of a failure; nobody waiting is no crash.
    entry.ready.catch(() => {});
    sessions.set(key, entry);
  }
  return entry;
}

function drop_session(request, why = "its request failed") {
  const key = session_key(request);
  const entry = sessions.get(key);
  if (!entry) return;
  sessions.delete(key);
  if (entry.client) entry.client.disconnect().catch(() => {});
  feed_lost(key, why);
}

// --- Stall watchdog ----------------------------------------------------------

// Why the session of a key was last dropped as stalled, until a request on
// it succeeds again: a failing request says so.
const stalls = new Map();

// A connected session that answers nothing (a stopped server keeps its TCP
// connection open) is found by the time since its last response: the stack
// asks an idle session for the server's state every keep-alive interval, and a
// subscription's publish answers come at least as often.
function watch_for_stalls() {
  const now = Date.now();
  const limit = kStallIntervals * keepalive_ms;
  for (const [key, entry] of sessions) {
    const last = entry.session?.lastResponseReceivedTime?.getTime?.();
    if (!entry.session || !last || entry.opened_at === undefined) continue;
    const silent = now - Math.max(last, entry.opened_at);
    if (silent < limit) continue;
    const reason = `the server stopped answering: no response on its session for ` +
      `${(silent / 1000).toFixed(1)} s (${kStallIntervals} keep-alive intervals of ` +
      `${keepalive_ms / 1000} s), so the session was dropped and is opened again`;
    stalls.set(key, reason);
    entry.forget(`stalled: ${reason}`);
  }
  // A subscription whose publish answers stop (keep-alives included) while
  // its session still answers is made again on that session.
  const quiet_limit = kStallIntervals * Math.max(keepalive_ms, kSubscriptionKeepAliveMs);
  for (const feed of feeds.values()) {
    if (feed.subscription && now - feed.alive_at >= quiet_limit) {
      feed_lost(feed.key, `no publish answer for ${((now - feed.alive_at) / 1000).toFixed(1)} s`);
    }
  }
}
setInterval(watch_for_stalls, Math.max(100, Math.min(1000, keepalive_ms / 2))).unref();

// A NodeId text checked before anything is sent: null when it cannot be
// one. nsu= texts wait for the session's namespace array.
function parse_node_id(text) {
  const nsu = /^nsu=([^;]*);([\s\S]*)$/.exec(text);
  try {
    if (nsu) {
      opcua.resolveNodeId(`ns=1;${nsu[2]}`);
      return { uri: nsu[1], rest: nsu[2] };
    }
    return { node_id: opcua.resolveNodeId(text) };
  } catch {
    return null;
  }
}

// The NodeId on this session, or null when the server has no such namespace.
function node_id_on(parsed, namespaces) {
  if (parsed.node_id) return parsed.node_id;
  const index = namespaces.indexOf(parsed.uri);
  return index < 0 ? null : opcua.resolveNodeId(`ns=${index};${parsed.rest}`);
}

// The identifier part of a NodeId text: "i=85", "s=Temperature", ...
function local_text(node_id) {
  return new opcua.NodeId(node_id.identifierType, node_id.value, 0).toString()
    .replace(/^ns=0;/, "");
}

// NodeId texts as a pipeline's nodes take them: "i=85", "ns=1;s=Temperature".
function ns_text(node_id) {
  const local = local_text(node_id);
  return node_id.namespace === 0 ? local : `ns=${node_id.namespace};${local}`;
}

// The same node in the form that survives a reordering of the server's namespaces.
function nsu_text(node_id, namespaces) {
  const uri = namespaces[node_id.namespace];
  return uri === undefined ? null : `nsu=${uri};${local_text(node_id)}`;
}

// A definite answer of the server about the request: not tried again.
class AnswerError extends Error {}

// Runs `action` on the request's session. A session that broke since its
// last use gets one fresh attempt within the deadline.
async function with_session(request, deadline, action) {
  for (let attempt = 0; ; ++attempt) {
    let entry = null;
    try {
      entry = session_for(request);
      entry.busy += 1;
      try {
        const opened = await with_deadline(entry.ready, deadline,
          `cannot connect to ${request.endpoint} within ${request.timeoutMs / 1000} s`);
        const answer = (promise) => with_deadline(promise, deadline,
          `no answer from ${request.endpoint} within ${request.timeoutMs / 1000} s`);
        const done = await action(opened, answer);
        stalls.delete(session_key(request));
        return done;
      } finally {
        entry.busy -= 1;
        entry.last_used = Date.now();
      }
    } catch (error) {
      if (error instanceof AnswerError) throw error;
      // A session that timed out may be stuck in the stack's own recovery:
      // the next request opens a fresh one.
      drop_session(request, `request failed: ${first_line(error)}`);
      const stalled = stalls.get(session_key(request));
      if (error instanceof TimeoutError && stalled) {
        throw new TimeoutError(`${error.message}; ${stalled}`);
      }
      if (error instanceof TimeoutError || error instanceof TrustError) throw error;
      if (attempt >= 1 || Date.now() >= deadline) {
        throw new Error(`cannot read from ${request.endpoint}: ${first_line(error)}`);
      }
    }
  }
}

// Items in calls of at most `limit` each, one call after the other.
async function in_chunks(items, limit, call) {
  const results = [];
  for (let at = 0; at < items.length; at += limit) {
    results.push(...await call(items.slice(at, at + limit)));
  }
  return results;
}

async function read(request) {
  const deadline = Date.now() + request.timeoutMs;
  const names = Object.keys(request.nodes);
  const result = {};
  const to_read = [];
  for (const name of names) {
    const parsed = parse_node_id(request.nodes[name]);
    result[name] = parsed ? null : bad_entry("BadNodeIdInvalid");
    if (parsed) to_read.push({ name, parsed });
  }
  if (to_read.length === 0) return result;
  if (request.subscribe) return read_subscribed(request, deadline, to_read, result);
  await with_session(request, deadline, async (opened, answer) => {
    const known = [];
    for (const item of to_read) {
      const node_id = node_id_on(item.parsed, opened.namespaces);
      // A namespace the server does not have holds none of its nodes.
      if (node_id) known.push({ name: item.name, nodeId: node_id });
      else result[item.name] = bad_entry("BadNodeIdUnknown");
    }
    const values = await in_chunks(known, opened.max_read, (chunk) => answer(opened.session.read(
      chunk.map((item) => ({ nodeId: item.nodeId, attributeId: opcua.AttributeIds.Value })), 0)));
    known.forEach((item, index) => {
      result[item.name] = to_result_entry(values[index], opcua);
    });
  });
  return result;
}

// --- Subscriptions -------------------------------------------------------------
//
// One feed per session key: a subscription with a monitored item per node,
// sampling interval and deadband asked, each keeping its latest value, and per
// consumer a bounded queue of the values reported since that consumer's last
// read. The feed outlives its session: when the session is lost, the feed is
// re-created on a new one as soon as the server answers again, and each
// consumer hears of the gap with its next read.

const feeds = new Map();  // session key -> feed
// A subscription with nothing to report still answers this often.
const kMaxKeepAliveCount = 10;
const kSubscriptionKeepAliveMs = 1000 * kMaxKeepAliveCount;
const kRevivePauseMs = 250;
// The server keeps at most this many values of one item between two publish answers.
const kServerQueueSize = 1000;

function item_key(node_text, sampling_ms, deadband) {
  return JSON.stringify([node_text, sampling_ms, deadband]);
}

function sample_of(data_value) {
  const { dataType, ...sample } = to_result_entry(data_value, opcua);
  return sample;
}

// A value reported by the server goes to the item and every consumer of it.
function deliver(feed, item, data_value) {
  const before = item.latest;
  item.latest = data_value;
  // A re-created item first reports the value it had: no new sample when it
  // is the one already delivered.
  const repeated = before && !before.unknown && !before.failed &&
    before.sourceTimestamp?.getTime?.() === data_value.sourceTimestamp?.getTime?.() &&
    before.statusCode?.value === data_value.statusCode?.value &&
    JSON.stringify(before.value?.value) === JSON.stringify(data_value.value?.value);
  if (repeated) return;
  for (const consumer of feed.consumers.values()) {
    const queue = consumer.queues.get(item.key);
    if (!queue) continue;
    queue.samples.push(data_value);
    // Bounded: the oldest go, and the count of them says what was lost.
    if (queue.samples.length > consumer.queue_size) {
      queue.samples.shift();
      queue.dropped += 1;
    }
  }
}

function feed_lost(key, why) {
  const feed = feeds.get(key);
  if (!feed || !feed.opened) return;
  feed.opened = null;
  feed.subscription = null;
  for (const item of feed.items.values()) item.monitored = false;
  feed.lost = { since: new Date(), reason: why };
  log(`subscription to ${feed.request.endpoint} lost: ${why}`);
  revive(key, feed);
}

// Opens the session again and re-creates the subscription, without waiting
// for the next read, so that the server's values after its return are kept.
function revive(key, feed) {
  if (feed.reviving) return;
  feed.reviving = true;
  const attempt = async () => {
    if (feeds.get(key) !== feed || feed.consumers.size === 0) {
      feed.reviving = false;
      return;
    }
    try {
      const deadline = Date.now() + Math.max(2000, feed.request.timeoutMs);
      await with_session(feed.request, deadline, (opened, answer) => attach(feed, opened, answer));
      feed.reviving = false;
    } catch {
      setTimeout(attempt, kRevivePauseMs).unref();
    }
  };
  setTimeout(attempt, kRevivePauseMs).unref();
}

// Makes sure the feed has a subscription on this session with all its items;
// one at a time, so that a read and a revival do not make two.
function attach(feed, opened, answer) {
  const run = (feed.attaching ?? Promise.resolve()).then(() => attach_now(feed, opened, answer));
  feed.attaching = run.catch(() => {});
  return run;
}

async function attach_now(feed, opened, answer) {
  if (feed.opened !== opened) {
    const sampling = Math.min(...[...feed.items.values()].map((item) => item.sampling_ms),
      feed.request.subscribe.samplingMs);
    const subscription = await answer(opened.session.createSubscription2({
      requestedPublishingInterval: Math.min(1000, Math.max(50, sampling)),
      requestedLifetimeCount: 600,
      requestedMaxKeepAliveCount: kMaxKeepAliveCount,
      maxNotificationsPerPublish: 0,
      publishingEnabled: true,
      priority: 1,
    }));
    feed.opened = opened;
    feed.subscription = subscription;
    feed.alive_at = Date.now();
    subscription.on("keepalive", () => { feed.alive_at = Date.now(); });
    subscription.on("terminated", () => {
      if (feed.subscription === subscription) feed_lost(feed.key, "the server ended the subscription");
    });
    for (const item of feed.items.values()) item.monitored = false;
    if (feed.lost) {
      const gap = { since: feed.lost.since.toISOString(), until: new Date().toISOString(),
        reason: feed.lost.reason };
      for (const consumer of feed.consumers.values()) consumer.gaps.push(gap);
      log(`subscription to ${feed.request.endpoint} re-created after a gap since ${gap.since}`);
      feed.lost = null;
    }
  }
  const waiting = [...feed.items.values()].filter((item) => !item.monitored);
  for (let at = 0; at < waiting.length; at += opened.max_monitored) {
    const chunk = waiting.slice(at, at + opened.max_monitored);
    const known = [];
    for (const item of chunk) {
      const node_id = node_id_on(item.parsed, opened.namespaces);
      if (node_id) known.push({ item, node_id });
      else item.latest = { unknown: true };
    }
    for (const item of chunk) item.monitored = true;
    if (known.length === 0) continue;
    // All items of one call share the parameters of the first; items differ
    // in them only when consumers ask differently, which is rare: one call
    // per distinct setting.
    const groups = new Map();
    for (const entry of known) {
      const setting = JSON.stringify([entry.item.sampling_ms, entry.item.deadband]);
      if (!groups.has(setting)) groups.set(setting, []);
      groups.get(setting).push(entry);
    }
    for (const group of groups.values()) {
      const { sampling_ms, deadband } = group[0].item;
      const parameters = {
        samplingInterval: sampling_ms,
        discardOldest: true,
        queueSize: kServerQueueSize,
      };
      if (deadband > 0) {
        parameters.filter = new opcua.DataChangeFilter({
          trigger: opcua.DataChangeTrigger.StatusValue,
          deadbandType: opcua.DeadbandType.Absolute,
          deadbandValue: deadband,
        });
      }
      const monitored = await answer(feed.subscription.monitorItems(
        group.map((entry) => ({ nodeId: entry.node_id, attributeId: opcua.AttributeIds.Value })),
        parameters, opcua.TimestampsToReturn.Both));
      // An item the server would not create (no such node, no access) has
      // its status as its answer instead of waiting for a first value.
      (monitored.monitoredItems ?? []).forEach((created, index) => {
        const status = created.statusCode;
        if (status && typeof status.isGood === "function" && !status.isGood()) {
          group[index].item.latest = { failed: status.name };
        }
      });
      monitored.on("changed", (_, data_value, index) => {
        feed.alive_at = Date.now();
        deliver(feed, group[index].item, data_value);
      });
    }
  }
}

// The first value of a new item arrives with the next publish answer.
async function first_values(feed, items, deadline) {
  while (items.some((item) => item.latest === null) && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

function sweep_idle_consumers() {
  const now = Date.now();
  for (const [key, feed] of feeds) {
    for (const [name, consumer] of feed.consumers) {
      if (now - consumer.last_read >= consumer_idle_ms) {
        feed.consumers.delete(name);
        log(`subscription consumer '${name}' of ${feed.request.endpoint} dropped: ` +
          `no read for ${Math.round((now - consumer.last_read) / 1000)} s`);
      }
    }
    if (feed.consumers.size === 0) {
      feeds.delete(key);
      if (feed.subscription) feed.subscription.terminate().catch(() => {});
    }
  }
}
setInterval(sweep_idle_consumers, Math.max(250, Math.min(5000, consumer_idle_ms / 4))).unref();

async function read_subscribed(request, deadline, to_read, result) {
  const key = session_key(request);
  const options = request.subscribe;
  let feed = feeds.get(key);
  if (!feed) {
    feed = { key, request, items: new Map(), consumers: new Map(), opened: null, subscription: null,
      lost: null, reviving: false, alive_at: 0 };
    feeds.set(key, feed);
  }
  // Revived sessions open with the latest request's password and timeout.
  feed.request = request;
  let consumer = feed.consumers.get(options.consumer);
  if (!consumer) {
    consumer = { queues: new Map(), gaps: [], queue_size: options.queueSize, last_read: Date.now() };
    feed.consumers.set(options.consumer, consumer);
  }
  consumer.queue_size = options.queueSize;
  consumer.last_read = Date.now();
  const wanted = to_read.map(({ name, parsed }) => {
    const key_of_item = item_key(request.nodes[name], options.samplingMs, options.deadband);
    let item = feed.items.get(key_of_item);
    if (!item) {
      item = { key: key_of_item, parsed, sampling_ms: options.samplingMs, deadband: options.deadband,
        latest: null, monitored: false, waited: false };
      feed.items.set(key_of_item, item);
    }
    // A consumer without samples keeps no queue: only the latest values matter to it.
    if (!options.samples) consumer.queues.delete(item.key);
    else if (!consumer.queues.has(item.key)) consumer.queues.set(item.key, { samples: [], dropped: 0 });
    return { name, item };
  });
  // Answered from the latest values at once, unless an item is new or the
  // subscription has to be made (again).
  const ready = feed.opened &&
    wanted.every(({ item }) => item.monitored && (item.latest !== null || item.waited));
  if (!ready) {
    await with_session(request, deadline, (opened, answer) => attach(feed, opened, answer));
    await first_values(feed, wanted.map(({ item }) => item), deadline);
    for (const { item } of wanted) item.waited = true;
  }
  const gaps = consumer.gaps;
  consumer.gaps = [];
  for (const { name, item } of wanted) {
    if (item.latest?.unknown) {
      result[name] = bad_entry("BadNodeIdUnknown");
    } else if (item.latest?.failed) {
      result[name] = bad_entry(item.latest.failed);
    } else if (item.latest === null) {
      result[name] = bad_entry("BadWaitingForInitialData");
    } else {
      result[name] = to_result_entry(item.latest, opcua);
    }
    if (options.samples) {
      const queue = consumer.queues.get(item.key);
      result[name].samples = queue.samples.map(sample_of);
      result[name].dropped = queue.dropped;
      queue.samples = [];
      queue.dropped = 0;
    }
    if (gaps.length > 0) result[name].gaps = gaps;
  }
  return result;
}

// Built-in type names by their numeric NodeId in namespace 0.
let data_type_names = null;
function data_type_name(node_id, namespaces) {
  if (!data_type_names) {
    data_type_names = new Map(Object.entries(opcua.DataTypeIds).map(([name, id]) => [id, name]));
  }
  if (node_id.namespace === 0 && data_type_names.has(node_id.value)) {
    return data_type_names.get(node_id.value);
  }
  return ns_text(node_id);
}

// The tree under a node, breadth first, each node once, at most maxNodes.
async function browse(request) {
  const deadline = Date.now() + request.timeoutMs;
  const parsed = parse_node_id(request.node);
  if (!parsed) throw new AnswerError(`'${request.node}' is not a NodeId`);
  return with_session(request, deadline, async (opened, answer) => {
    const { session, namespaces } = opened;
    const start = node_id_on(parsed, namespaces);
    if (!start) throw new AnswerError(`${request.endpoint} has no namespace for ${request.node}`);
    const A = opcua.AttributeIds;
    const head = await answer(session.read([A.BrowseName, A.DisplayName, A.NodeClass].map(
      (attributeId) => ({ nodeId: start, attributeId }))));
    if (!head[0].statusCode.isGood()) {
      throw new AnswerError(`${request.endpoint} has no node ${request.node} ` +
        `(${head[0].statusCode.name})`);
    }
    const describe = (node_id, browse_name, display_name, node_class) => ({
      nodeId: ns_text(node_id),
      nsuNodeId: nsu_text(node_id, namespaces),
      browseName: browse_name?.toString() ?? null,
      displayName: display_name?.text ?? null,
      nodeClass: opcua.NodeClass[node_class] ?? String(node_class),
    });
    const root = describe(start, head[0].value.value, head[1].value.value, head[2].value.value);
    const nodes = [];
    const ids = [];
    const seen = new Set([start.toString()]);
    let truncated = false;
    let level = [start];
    for (let depth = 1; depth <= request.depth && level.length > 0 && !truncated; ++depth) {
      const results = await in_chunks(level, opened.max_browse, (chunk) => answer(session.browse(
        chunk.map((nodeId) => ({
          nodeId,
          referenceTypeId: "HierarchicalReferences",
          includeSubtypes: true,
          browseDirection: opcua.BrowseDirection.Forward,
          nodeClassMask: 0,
          resultMask: 63,
        })))));
      const next = [];
      for (let i = 0; i < results.length && !truncated; ++i) {
        let result = results[i];
        const references = [...(result.references ?? [])];
        // The server hands long lists out in parts.
        while (result.continuationPoint && result.continuationPoint.length > 0) {
          [result] = await answer(session.browseNext([result.continuationPoint], false));
          references.push(...(result.references ?? []));
        }
        for (const reference of references) {
          const target = reference.nodeId;
          if (target.serverIndex) continue;  // on another server
          const node_id = new opcua.NodeId(target.identifierType, target.value, target.namespace);
          const key = node_id.toString();
          if (seen.has(key)) continue;
          if (nodes.length >= request.maxNodes) {
            truncated = true;
            break;
          }
          seen.add(key);
          nodes.push({ ...describe(node_id, reference.browseName, reference.displayName,
            reference.nodeClass), parent: ns_text(level[i]), depth });
          ids.push(node_id);
          next.push(node_id);
        }
      }
      level = next;
    }
    // Only variables have a value to read, and with it a type and a rank.
    const variables = nodes.map((node, index) => ({ node, node_id: ids[index] }))
      .filter((item) => item.node.nodeClass === "Variable");
    const attributes = await in_chunks(variables.flatMap((item) =>
      [A.DataType, A.ValueRank, A.UserAccessLevel].map((attributeId) => ({ nodeId: item.node_id, attributeId }))),
    opened.max_read, (chunk) => answer(session.read(chunk)));
    for (const node of nodes) {
      Object.assign(node, { dataType: null, valueRank: null, readable: false });
    }
    variables.forEach((item, index) => {
      const [data_type, value_rank, access] = attributes.slice(3 * index, 3 * index + 3);
      const good = (value) => value?.statusCode?.isGood();
      item.node.dataType = good(data_type) ? data_type_name(data_type.value.value, namespaces) : null;
      item.node.valueRank = good(value_rank) ? value_rank.value.value : null;
      item.node.readable = good(access) && (Number(access.value.value) & 1) === 1;
    });
    return { endpoint: request.endpoint, start: root, depth: request.depth, truncated, nodes };
  });
}

// The certificate a server presents, asked over an unsecured channel (as
// clients discover endpoints): the one of its secured endpoints.
async function fetch_server_certificate(endpoint, deadline, what) {
  const client = opcua.OPCUAClient.create({
    applicationName: "qv-opcua-server",
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 500 },
    clientCertificateManager: client_certificates(),
  });
  try {
    await with_deadline(client_key_pair(client), deadline, what);
    await with_deadline(client.connect(endpoint), deadline, what);
    const endpoints = await with_deadline(client.getEndpoints(), deadline, what);
    const secured = endpoints.filter((item) => item.serverCertificate?.length > 0)
      .sort((a, b) => (b.securityMode !== opcua.MessageSecurityMode.None) -
        (a.securityMode !== opcua.MessageSecurityMode.None));
    if (secured.length === 0) throw new Error(`${endpoint} presents no certificate`);
    return secured[0].serverCertificate;
  } finally {
    client.disconnect().catch(() => {});
  }
}

// Makes the server's present certificate the one trusted for it, replacing
// (and rejecting) the one trusted before.
async function trust(request) {
  const deadline = Date.now() + request.timeoutMs;
  const chain = await fetch_server_certificate(request.endpoint, deadline,
    `cannot connect to ${request.endpoint} within ${request.timeoutMs / 1000} s`);
  const thumbprint = thumbprint_of(chain);
  if (request.thumbprint && request.thumbprint !== thumbprint) {
    throw new Error(`the server at ${request.endpoint} presents the certificate ${thumbprint}, ` +
      `not ${request.thumbprint}; nothing was trusted`);
  }
  const manager = client_certificates();
  await manager.initialize();
  const server = server_key(request.endpoint);
  const pins = read_pins();
  const before = pins.servers[server];
  await manager.trustCertificate(chain);
  pins.servers[server] = {
    thumbprint,
    certificate: leaf_certificate(chain).toString("base64"),
    endpoint: request.endpoint,
    since: new Date().toISOString(),
  };
  write_pins(pins);
  const replaced = before && before.thumbprint !== thumbprint ? before.thumbprint : null;
  const still_used = Object.values(pins.servers).some((pin) => pin.thumbprint === replaced);
  if (replaced && !still_used) {
    await manager.rejectCertificate(Buffer.from(before.certificate, "base64")).catch(() => {});
  }
  // Sessions to that server were opened on the old judgement.
  for (const [key, entry] of sessions) {
    if (entry.server === server && entry.busy === 0) close_entry(key, entry, "its certificate was trusted anew");
  }
  log(`trusted certificate ${thumbprint} for ${server}` + (replaced ? `, replacing ${replaced}` : ""));
  return { server, thumbprint, replaced };
}

async function handle(id, text) {
  let request;
  try {
    request = JSON.parse(text);
  } catch {
    reply(id, { ok: false, error: "malformed request" });
    return;
  }
  const operations = { read, trust, browse };
  if (request.v !== 1 || !Object.hasOwn(operations, request.op)) {
    reply(id, { ok: false, error: `unsupported request version or operation` });
    return;
  }
  try {
    reply(id, { ok: true, data: await operations[request.op](request) });
  } catch (error) {
    const whole = error instanceof TimeoutError || error instanceof TrustError ||
      error instanceof AnswerError;
    reply(id, { ok: false, error: whole ? error.message : first_line(error) });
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
