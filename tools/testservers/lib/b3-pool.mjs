// BLAKE3 (@noble/hashes) off the server's event loop: hash states that live on a few worker
// threads and are fed as a body arrives, so that hashing runs beside the transfer and a large
// body's parts are hashed in parallel.

import { blake3 } from '@noble/hashes/blake3.js';
import { availableParallelism } from 'node:os';
import { Worker } from 'node:worker_threads';

const FEED = 1024 * 1024; // bytes gathered before a piece goes to a worker

const workerSource = `
const { parentPort } = require('node:worker_threads');
const states = new Map();
let blake3;
const ready = import(${JSON.stringify(import.meta.resolve('@noble/hashes/blake3.js'))}).then((m) => (blake3 = m.blake3));
parentPort.on('message', async ({ id, bytes, end }) => {
  await ready;
  let h = states.get(id);
  if (!h) states.set(id, (h = blake3.create()));
  if (bytes) h.update(bytes);
  if (end) {
    states.delete(id);
    parentPort.postMessage({ id, hash: h.digest() });
  }
});`;

class Pool {
  constructor(size) {
    this.size = size;
    this.workers = [];
    this.waiting = new Map();
    this.nextId = 0;
  }

  worker() {
    if (this.workers.length < this.size) {
      const w = new Worker(workerSource, { eval: true });
      w.active = 0;
      w.on('message', ({ id, hash }) => {
        w.active--;
        const done = this.waiting.get(id);
        this.waiting.delete(id);
        if (this.waiting.size === 0) for (const x of this.workers) x.unref();
        done.resolve(Buffer.from(hash));
      });
      w.on('error', (e) => {
        for (const d of this.waiting.values()) d.reject(e);
        this.waiting.clear();
        this.workers = this.workers.filter((x) => x !== w);
      });
      this.workers.push(w);
      return w;
    }
    // The least busy one.
    return this.workers.reduce((a, b) => (b.active < a.active ? b : a));
  }

  // A hash state on one worker: update(bytes) any number of times, then digest() once.
  stream() {
    const id = this.nextId++;
    const w = this.worker();
    w.active++;
    let gathered = [];
    let size = 0;
    const post = (end) => {
      // One copy of the gathered bytes, handed over (posting a view would clone its buffer).
      const bytes = size ? new Uint8Array(size) : undefined;
      let off = 0;
      for (const g of gathered) {
        bytes.set(g, off);
        off += g.length;
      }
      gathered = [];
      size = 0;
      w.postMessage({ id, bytes, end }, bytes ? [bytes.buffer] : []);
    };
    return {
      update: (chunk) => {
        gathered.push(chunk);
        size += chunk.length;
        if (size >= FEED) post(false);
      },
      digest: () =>
        new Promise((resolve, reject) => {
          this.waiting.set(id, { resolve, reject });
          // Pending digests keep the process alive; an idle pool does not.
          for (const x of this.workers) x.ref();
          post(true);
        }),
    };
  }
}

const pool = new Pool(Math.max(2, Math.min(6, availableParallelism() - 1)));

// Hashes a body as it arrives: the plain BLAKE3 of each part of partSize bytes (Infinity: the
// whole body is one part). The whole body's BLAKE3 is the one part's hash when there is one
// part, and otherwise computed when first asked for.
export class BodyHasher {
  constructor(partSize = Infinity) {
    this.partSize = partSize;
    this.part = null;
    this.inPart = 0;
    this.parts = [];
  }

  update(chunk) {
    while (chunk.length) {
      this.part ??= pool.stream();
      const n = Math.min(chunk.length, this.partSize - this.inPart);
      this.part.update(chunk.subarray(0, n));
      this.inPart += n;
      chunk = chunk.subarray(n);
      if (this.inPart === this.partSize) this.closePart();
    }
  }

  closePart() {
    this.parts.push(this.part.digest());
    this.part = null;
    this.inPart = 0;
  }

  // Given the whole body fed: {parts: [hash], digest(): hex}; no parts for an empty body.
  async finish(body) {
    if (this.part) this.closePart();
    const parts = await Promise.all(this.parts);
    let hex = parts.length <= 1 ? Buffer.from(parts.length ? parts[0] : blake3(new Uint8Array(0))).toString('hex') : undefined;
    return { parts, digest: () => (hex ??= Buffer.from(blake3(body)).toString('hex')) };
  }
}

// The plain BLAKE3 of each part of partSize bytes (the last may be shorter).
export async function partHashes(data, partSize) {
  const jobs = [];
  for (let off = 0; off < data.length; off += partSize) {
    const s = pool.stream();
    s.update(data.subarray(off, Math.min(off + partSize, data.length)));
    jobs.push(s.digest());
  }
  return Promise.all(jobs);
}

// The BLAKE3 of the bytes in hexadecimal, on the pool.
export async function digestHex(data) {
  const h = new BodyHasher();
  h.update(data);
  return (await h.finish(data)).digest();
}
