// BLAKE3 off the server's event loop: part hashes (@noble/hashes) on a few worker threads,
// one part per job, so that a large body is hashed in parallel; whole-body digests for the
// request recorder by b3sum. Small inputs are hashed in place, where a worker costs more.

import { blake3 } from '@noble/hashes/blake3.js';
import { spawn } from 'node:child_process';
import { availableParallelism } from 'node:os';
import { Worker } from 'node:worker_threads';

const INLINE_BELOW = 1024 * 1024;

const workerSource = `
const { parentPort } = require('node:worker_threads');
let blake3;
parentPort.on('message', async ({ id, bytes }) => {
  blake3 ??= (await import(${JSON.stringify(import.meta.resolve('@noble/hashes/blake3.js'))})).blake3;
  parentPort.postMessage({ id, hash: blake3(bytes) });
});`;

class Pool {
  constructor(size) {
    this.size = size;
    this.workers = [];
    this.waiting = new Map();
    this.nextId = 0;
    this.turn = 0;
  }

  worker() {
    if (this.workers.length < this.size) {
      const w = new Worker(workerSource, { eval: true });
      w.on('message', ({ id, hash }) => {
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
    return this.workers[this.turn++ % this.workers.length];
  }

  hash(bytes) {
    return new Promise((resolve, reject) => {
      const id = this.nextId++;
      this.waiting.set(id, { resolve, reject });
      // A copy of just this range, handed over: posting a view would clone its whole buffer.
      const copy = new Uint8Array(bytes);
      const w = this.worker();
      // Pending jobs keep the process alive; an idle pool does not.
      for (const x of this.workers) x.ref();
      w.postMessage({ id, bytes: copy }, [copy.buffer]);
    });
  }
}

const pool = new Pool(Math.max(1, Math.min(4, availableParallelism() - 1)));

// The plain BLAKE3 of each part of partSize bytes (the last may be shorter).
export async function partHashes(data, partSize) {
  const jobs = [];
  for (let off = 0; off < data.length; off += partSize) {
    const part = data.subarray(off, Math.min(off + partSize, data.length));
    jobs.push(part.length < INLINE_BELOW ? Promise.resolve(Buffer.from(blake3(part))) : pool.hash(part));
  }
  return Promise.all(jobs);
}

// The BLAKE3 of the bytes in hexadecimal.
export function digestHex(data) {
  if (data.length < INLINE_BELOW) return Promise.resolve(Buffer.from(blake3(data)).toString('hex'));
  return new Promise((resolve, reject) => {
    const child = spawn('b3sum', ['--no-names'], { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (c) => (out += c));
    child.on('error', reject);
    child.on('close', (code) => (code === 0 ? resolve(out.trim()) : reject(new Error(`b3sum exited with ${code}`))));
    child.stdin.on('error', reject);
    child.stdin.end(data);
  });
}
