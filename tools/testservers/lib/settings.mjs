// Server settings: defaults, command-line parsing, merging and checking.
// The same object is changed at run time through the control routes, so every
// reader looks settings up when it acts instead of caching them.

import { parseArgs } from 'node:util';
import { readFileSync } from 'node:fs';

export const MIB = 1024 * 1024;

export function defaultSettings() {
  return {
    host: '127.0.0.1',
    port: 0,
    control: true,
    tlsCert: '',
    tlsKey: '',
    requireAuth: false,
    // The "limits" payload every connection gets when it opens. The plan is
    // replaced by the plan of the connection's token when that names one.
    limits: {
      plan: 'free',
      maxBytes: 0,
      minApp: '',
      latestApp: '',
      hardAfter: '',
      updateUrl: '',
      notice: '',
      disabledCaps: [],
      serverCaps: ['tag', 'chat'],
      reauthSecs: 0,
    },
    sendLimits: true,
    limitsDelayMs: 0,
    // When set (any JSON value), sent as the "limits" payload as it is.
    limitsRaw: null,
    // Joins announcing an appVersion below this one are refused with "upgradeRequired".
    gateApp: '',
    gateUpdateUrl: 'https://vorna.example/download',
    turn: { urls: [], secret: 'vorna-test-turn-secret', ttlSecs: 3600 },
    relay: {
      bytesPerSec: 1 * MIB, // 0 = no cap
      burstBytes: 64 * 1024,
      as: 'binary', // or 'relayData'
      onLimit: 'delay', // or 'drop'
      maxQueuedBytes: 8 * MIB,
      noticeIntervalMs: 1000,
    },
    reauth: { enforce: true, graceMs: 5000, deadlineMs: 0 },
    faults: {
      upgradeStatus: 0, // answer every upgrade with this HTTP status
      refuseJoins: 0, // refuse this many joins with "already in use"
      refuseRole: '', // only joins of this role ('' = any)
      dropAfter: 0, // drop a connection once it has sent this many messages
      dropRole: '', // ... only connections joined in this role ('' = any)
      dropMode: 'terminate', // or 'close' (with a close frame)
      delayMs: 0, // hold every relayed message this long
      reorder: false, // swap every two relayed messages of one direction
      reorderFlushMs: 200,
      mitm: '', // 'epk', 'fingerprint' or 'swap'
      reassign: 0, // send this many receiver joins to a fresh sub-room
    },
  };
}

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// Deep merge of plain objects; arrays and other values replace.
export function mergeSettings(base, patch) {
  for (const [k, v] of Object.entries(patch)) {
    if (isPlainObject(v) && isPlainObject(base[k])) mergeSettings(base[k], v);
    else base[k] = v;
  }
  return base;
}

const isCount = (v) => Number.isSafeInteger(v) && v >= 0;
const isU64 = (v) =>
  (isCount(v)) || (typeof v === 'string' && /^[0-9]{1,20}$/.test(v) && BigInt(v) < 1n << 64n);
const isStrList = (v) => Array.isArray(v) && v.every((x) => typeof x === 'string');

const LOOPBACK_HOSTS = new Set(['127.0.0.1', '::1', 'localhost']);

// Returns an error text, or '' when the settings are usable.
export function checkSettings(s) {
  if (!LOOPBACK_HOSTS.has(s.host) && !/^127\.\d+\.\d+\.\d+$/.test(s.host))
    return `host must be a loopback address, not ${s.host}`;
  if (!Number.isSafeInteger(s.port) || s.port < 0 || s.port > 65535) return 'port out of range';
  if (Boolean(s.tlsCert) !== Boolean(s.tlsKey)) return 'tlsCert and tlsKey go together';
  const L = s.limits;
  if (!isPlainObject(L)) return 'limits must be an object';
  for (const k of ['plan', 'minApp', 'latestApp', 'hardAfter', 'updateUrl', 'notice'])
    if (typeof L[k] !== 'string') return `limits.${k} must be a string`;
  for (const k of ['maxBytes', 'reauthSecs'])
    if (!isU64(L[k])) return `limits.${k} must be an unsigned 64-bit integer`;
  for (const k of ['disabledCaps', 'serverCaps'])
    if (!isStrList(L[k])) return `limits.${k} must be a list of strings`;
  if (!isCount(s.limitsDelayMs)) return 'limitsDelayMs must be a count';
  if (typeof s.gateApp !== 'string' || (s.gateApp && !/^\d+(\.\d+)*$/.test(s.gateApp)))
    return 'gateApp must be a dotted version';
  if (!isStrList(s.turn.urls) || typeof s.turn.secret !== 'string' || !isCount(s.turn.ttlSecs))
    return 'turn needs urls (strings), secret (string) and ttlSecs (count)';
  const R = s.relay;
  for (const k of ['bytesPerSec', 'burstBytes', 'maxQueuedBytes', 'noticeIntervalMs'])
    if (!isCount(R[k])) return `relay.${k} must be a count`;
  if (!['binary', 'relayData'].includes(R.as)) return 'relay.as must be binary or relayData';
  if (!['delay', 'drop'].includes(R.onLimit)) return 'relay.onLimit must be delay or drop';
  if (typeof s.reauth.enforce !== 'boolean' || !isCount(s.reauth.graceMs) || !isCount(s.reauth.deadlineMs))
    return 'reauth needs enforce (boolean), graceMs and deadlineMs (counts)';
  const F = s.faults;
  if (F.upgradeStatus !== 0 && !(isCount(F.upgradeStatus) && F.upgradeStatus >= 400 && F.upgradeStatus <= 599))
    return 'faults.upgradeStatus must be 0 or 400..599';
  for (const k of ['refuseJoins', 'dropAfter', 'delayMs', 'reorderFlushMs', 'reassign'])
    if (!isCount(F[k])) return `faults.${k} must be a count`;
  for (const k of ['refuseRole', 'dropRole'])
    if (!['', 'sender', 'receiver'].includes(F[k])) return `faults.${k} must be sender, receiver or empty`;
  if (!['terminate', 'close'].includes(F.dropMode)) return 'faults.dropMode must be terminate or close';
  if (typeof F.reorder !== 'boolean') return 'faults.reorder must be a boolean';
  if (!['', 'epk', 'fingerprint', 'swap'].includes(F.mitm)) return 'faults.mitm must be epk, fingerprint, swap or empty';
  return '';
}

export const USAGE = `usage: node signal-server.mjs [port] [options]
  --host H                  loopback address to listen on (127.0.0.1)
  --port N                  port; 0 picks one and prints "listening <port>"
  --tls-cert F --tls-key F  serve https/wss with this certificate and key (PEM)
  --settings F              JSON file merged into the settings first
  --tokens F                token list file (JSON array or "token [account [plan]]" lines)
  --token T[=ACCOUNT]       one more valid bearer token (repeatable)
  --require-auth            refuse upgrades without a bearer token (401)
  --no-control              no /_test/ control routes
limits sent at connection open:
  --plan P --max-bytes N --min-app V --latest-app V --hard-after DATE --update-url U
  --notice T --disabled-caps a,b --server-caps a,b --reauth-secs N
  --limits JSON             merged into the limits payload
  --limits-raw JSON         send this payload as it is
  --no-limits               send no limits message
  --limits-delay-ms N       send limits this late
  --gate-app V              refuse joins with an older appVersion (upgradeRequired)
turn credentials (sent after a join when URLs are given):
  --turn-url U (repeatable, or comma-separated) --turn-secret S --turn-ttl SECS
relay:
  --relay-bytes-per-sec N   byte cap per sending connection (0 = none; 1048576)
  --relay-burst N           bytes that may pass at once (65536)
  --relay-as binary|relayData
  --on-rate-limit delay|drop
re-authentication:
  --reauth-grace-ms N --reauth-deadline-ms N --no-reauth-enforce
fault switches:
  --upgrade-status N        answer every upgrade with this status
  --refuse-joins N          refuse N joins with "code already in use"
  --refuse-role R           ... only joins of role R
  --drop-after N            drop a connection after N messages from it
  --drop-role R             ... only connections joined as R
  --drop-mode terminate|close
  --delay-ms N              hold relayed messages N ms
  --reorder                 swap every two relayed messages
  --mitm epk|fingerprint|swap
  --reassign N              send N receiver joins to a fresh sub-room
`;

function intArg(name, v) {
  if (!/^[0-9]+$/.test(v)) throw new Error(`--${name} needs a non-negative integer, not "${v}"`);
  const n = Number(v);
  if (!Number.isSafeInteger(n)) throw new Error(`--${name} is too large`);
  return n;
}

function listArg(v) {
  return v.split(',').map((x) => x.trim()).filter((x) => x !== '');
}

function jsonArg(name, v) {
  try {
    return JSON.parse(v);
  } catch (e) {
    throw new Error(`--${name} needs JSON: ${e.message}`);
  }
}

// Parses the command line into { settings, tokenFiles, tokens }. Throws on a bad option.
export function parseCommandLine(argv) {
  const str = { type: 'string' };
  const flag = { type: 'boolean' };
  const { values: o, positionals } = parseArgs({
    args: argv,
    allowPositionals: true,
    options: {
      help: flag, host: str, port: str, 'tls-cert': str, 'tls-key': str, settings: str,
      tokens: { type: 'string', multiple: true }, token: { type: 'string', multiple: true },
      'require-auth': flag, 'no-control': flag,
      plan: str, 'max-bytes': str, 'min-app': str, 'latest-app': str, 'hard-after': str,
      'update-url': str, notice: str, 'disabled-caps': str, 'server-caps': str, 'reauth-secs': str,
      limits: str, 'limits-raw': str, 'no-limits': flag, 'limits-delay-ms': str, 'gate-app': str,
      'turn-url': { type: 'string', multiple: true }, 'turn-secret': str, 'turn-ttl': str,
      'relay-bytes-per-sec': str, 'relay-burst': str, 'relay-as': str, 'on-rate-limit': str,
      'reauth-grace-ms': str, 'reauth-deadline-ms': str, 'no-reauth-enforce': flag,
      'upgrade-status': str, 'refuse-joins': str, 'refuse-role': str, 'drop-after': str, 'drop-role': str,
      'drop-mode': str, 'delay-ms': str, reorder: flag, mitm: str, reassign: str,
    },
  });
  if (o.help) return { help: true };
  const s = defaultSettings();
  if (o.settings) mergeSettings(s, JSON.parse(readFileSync(o.settings, 'utf8')));
  if (positionals.length > 1) throw new Error('at most one positional argument (the port)');
  if (positionals.length === 1) s.port = intArg('port', positionals[0]);
  if (o.port !== undefined) s.port = intArg('port', o.port);
  if (o.host !== undefined) s.host = o.host;
  if (o['tls-cert'] !== undefined) s.tlsCert = o['tls-cert'];
  if (o['tls-key'] !== undefined) s.tlsKey = o['tls-key'];
  if (o['require-auth']) s.requireAuth = true;
  if (o['no-control']) s.control = false;

  const L = s.limits;
  for (const [opt, key] of [['plan', 'plan'], ['min-app', 'minApp'], ['latest-app', 'latestApp'],
    ['hard-after', 'hardAfter'], ['update-url', 'updateUrl'], ['notice', 'notice']])
    if (o[opt] !== undefined) L[key] = o[opt];
  if (o['max-bytes'] !== undefined) {
    if (!/^[0-9]{1,20}$/.test(o['max-bytes'])) throw new Error('--max-bytes needs an unsigned integer');
    const n = Number(o['max-bytes']);
    L.maxBytes = Number.isSafeInteger(n) ? n : o['max-bytes'];
  }
  if (o['reauth-secs'] !== undefined) L.reauthSecs = intArg('reauth-secs', o['reauth-secs']);
  if (o['disabled-caps'] !== undefined) L.disabledCaps = listArg(o['disabled-caps']);
  if (o['server-caps'] !== undefined) L.serverCaps = listArg(o['server-caps']);
  if (o.limits !== undefined) mergeSettings(L, jsonArg('limits', o.limits));
  if (o['limits-raw'] !== undefined) s.limitsRaw = jsonArg('limits-raw', o['limits-raw']);
  if (o['no-limits']) s.sendLimits = false;
  if (o['limits-delay-ms'] !== undefined) s.limitsDelayMs = intArg('limits-delay-ms', o['limits-delay-ms']);
  if (o['gate-app'] !== undefined) s.gateApp = o['gate-app'];

  if (o['turn-url']) s.turn.urls = o['turn-url'].flatMap(listArg);
  if (o['turn-secret'] !== undefined) s.turn.secret = o['turn-secret'];
  if (o['turn-ttl'] !== undefined) s.turn.ttlSecs = intArg('turn-ttl', o['turn-ttl']);

  const R = s.relay;
  if (o['relay-bytes-per-sec'] !== undefined) R.bytesPerSec = intArg('relay-bytes-per-sec', o['relay-bytes-per-sec']);
  if (o['relay-burst'] !== undefined) R.burstBytes = intArg('relay-burst', o['relay-burst']);
  if (o['relay-as'] !== undefined) R.as = o['relay-as'];
  if (o['on-rate-limit'] !== undefined) R.onLimit = o['on-rate-limit'];

  if (o['reauth-grace-ms'] !== undefined) s.reauth.graceMs = intArg('reauth-grace-ms', o['reauth-grace-ms']);
  if (o['reauth-deadline-ms'] !== undefined) s.reauth.deadlineMs = intArg('reauth-deadline-ms', o['reauth-deadline-ms']);
  if (o['no-reauth-enforce']) s.reauth.enforce = false;

  const F = s.faults;
  if (o['upgrade-status'] !== undefined) F.upgradeStatus = intArg('upgrade-status', o['upgrade-status']);
  if (o['refuse-joins'] !== undefined) F.refuseJoins = intArg('refuse-joins', o['refuse-joins']);
  if (o['refuse-role'] !== undefined) F.refuseRole = o['refuse-role'];
  if (o['drop-after'] !== undefined) F.dropAfter = intArg('drop-after', o['drop-after']);
  if (o['drop-role'] !== undefined) F.dropRole = o['drop-role'];
  if (o['drop-mode'] !== undefined) F.dropMode = o['drop-mode'];
  if (o['delay-ms'] !== undefined) F.delayMs = intArg('delay-ms', o['delay-ms']);
  if (o.reorder) F.reorder = true;
  if (o.mitm !== undefined) F.mitm = o.mitm;
  if (o.reassign !== undefined) F.reassign = intArg('reassign', o.reassign);

  const err = checkSettings(s);
  if (err) throw new Error(err);
  return { settings: s, tokenFiles: o.tokens ?? [], tokens: o.token ?? [] };
}
