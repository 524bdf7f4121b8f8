// The record of what the server saw (upgrade requests, messages received,
// connections opened and closed), kept for tests to assert on.

export class Recorder {
  constructor(max = 50000) {
    this.max = max;
    this.entries = [];
    this.seq = 0;
  }

  add(entry) {
    const e = { seq: ++this.seq, t: Date.now(), ...entry };
    this.entries.push(e);
    if (this.entries.length > this.max) this.entries.splice(0, this.entries.length - this.max);
    return e;
  }

  // Entries after `since` whose fields equal every given filter value.
  query(since = 0, filter = {}) {
    const keys = Object.keys(filter).filter((k) => filter[k] !== undefined && filter[k] !== '');
    return this.entries.filter((e) => e.seq > since && keys.every((k) => String(e[k]) === String(filter[k])));
  }

  clear() {
    this.entries = [];
  }
}
