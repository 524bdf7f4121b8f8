// Signaling envelopes as this server reads and writes them:
// {"type":T,"code":C[,"role":R][,"payload":P]}, one per WebSocket text message.

export const MESSAGE_TYPES = [
  'join', 'peerJoined', 'offer', 'answer', 'candidate', 'fingerprint', 'bye', 'error',
  'relayData', 'assign', 'turn', 'limits', 'stats', 'sasCommit', 'tagSub', 'tagEvent', 'auth',
];
const TYPE_SET = new Set(MESSAGE_TYPES);
const ROLES = new Set(['sender', 'receiver']);

// Compact JSON. Objects keep their insertion order; a BigInt is written as its
// digits, so unsigned 64-bit values survive exactly.
export function writeJson(v) {
  switch (typeof v) {
    case 'bigint':
      return v.toString();
    case 'number':
      if (!Number.isFinite(v)) return 'null';
      return JSON.stringify(v);
    case 'string':
    case 'boolean':
      return JSON.stringify(v);
    case 'object':
      if (v === null) return 'null';
      if (Array.isArray(v)) return `[${v.map(writeJson).join(',')}]`;
      return `{${Object.entries(v)
        .filter(([, x]) => x !== undefined)
        .map(([k, x]) => `${JSON.stringify(k)}:${writeJson(x)}`)
        .join(',')}}`;
    default:
      throw new TypeError(`cannot write ${typeof v} as JSON`);
  }
}

export function writeEnvelope({ type, code = '', role, payload }) {
  let s = `{"type":${JSON.stringify(type)},"code":${JSON.stringify(code)}`;
  if (role !== undefined && role !== null) s += `,"role":${JSON.stringify(role)}`;
  if (payload !== undefined) s += `,"payload":${writeJson(payload)}`;
  return s + '}';
}

// Reads one envelope that a client sent. Returns { type, code, role, payload }
// (role and payload undefined when absent) or { error }. Accepts the object form
// and the array form [type, code, role?, payload?].
export function readEnvelope(text) {
  let v;
  try {
    v = JSON.parse(text);
  } catch (e) {
    return { error: `not JSON: ${e.message}` };
  }
  let type, code, role, payload;
  if (Array.isArray(v)) {
    if (v.length < 2 || v.length > 4) return { error: 'an envelope array has 2 to 4 elements' };
    [type, code, role, payload] = v;
  } else if (v !== null && typeof v === 'object') {
    ({ type, code, role, payload } = v);
  } else {
    return { error: 'an envelope is an object' };
  }
  if (typeof type !== 'string' || !TYPE_SET.has(type)) return { error: `unknown type ${JSON.stringify(type)}` };
  if (typeof code !== 'string') return { error: '"code" must be a string' };
  if (role === null) role = undefined;
  if (role !== undefined && !ROLES.has(role)) return { error: `bad role ${JSON.stringify(role)}` };
  if (payload === null) payload = undefined;
  return { type, code, role, payload };
}
