// Ordered delivery of relayed messages from one connection to its peer, with
// the relay byte cap and the delay and reorder fault switches.

// A token bucket that may run into debt: a message passes whenever the balance
// is not negative, and the balance then drops by its size. Over any stretch of
// time at most burst + rate * time bytes (plus one message) pass.
export class ByteBucket {
  constructor(nowMs = Date.now()) {
    this.tokens = null; // filled to the burst on first use
    this.last = nowMs;
  }

  refill(rate, burst, nowMs) {
    if (this.tokens === null) this.tokens = burst;
    this.tokens = Math.min(burst, this.tokens + ((nowMs - this.last) * rate) / 1000);
    this.last = nowMs;
  }

  // Milliseconds until a message may pass; 0 when it may pass now.
  waitMs(rate, burst, nowMs) {
    if (rate <= 0) return 0;
    this.refill(rate, burst, nowMs);
    return this.tokens >= 0 ? 0 : Math.ceil((-this.tokens * 1000) / rate);
  }

  take(rate, bytes) {
    if (rate > 0) this.tokens -= bytes;
  }
}

// Items: { data (string or Buffer), binary (bool), counted (bytes charged to the cap, 0 for none) }.
export class RelayPipe {
  // send(item) delivers to the peer and returns false once the peer is gone;
  // relay() gives the current relay settings, faults() the current fault switches;
  // onLimited() is told when the cap holds back or drops a message.
  constructor({ send, bucket, relay, faults, onLimited }) {
    this.sendItem = send;
    this.bucket = bucket;
    this.relay = relay;
    this.faults = faults;
    this.onLimited = onLimited;
    this.queue = [];
    this.queuedBytes = 0;
    this.timer = null;
    this.held = null;
    this.heldTimer = null;
    this.dropped = 0;
    this.closed = false;
  }

  push(item) {
    if (this.closed) return;
    const f = this.faults();
    item.readyAt = Date.now() + f.delayMs;
    if (!f.reorder) {
      if (this.held) this.releaseHeld();
      this.enqueue(item);
    } else if (!this.held) {
      this.held = item;
      this.heldTimer = setTimeout(() => this.releaseHeld(), f.reorderFlushMs);
    } else {
      const first = this.held;
      clearTimeout(this.heldTimer);
      this.held = null;
      this.heldTimer = null;
      this.enqueue(item);
      this.enqueue(first);
    }
    this.drain();
  }

  releaseHeld() {
    if (!this.held) return;
    clearTimeout(this.heldTimer);
    const h = this.held;
    this.held = null;
    this.heldTimer = null;
    this.enqueue(h);
    this.drain();
  }

  enqueue(item) {
    const r = this.relay();
    if (item.counted && r.bytesPerSec > 0 && this.queuedBytes + item.counted > r.maxQueuedBytes) {
      this.dropped++;
      this.onLimited();
      return;
    }
    this.queue.push(item);
    this.queuedBytes += item.counted;
  }

  drain() {
    if (this.timer || this.closed) return;
    while (this.queue.length) {
      const it = this.queue[0];
      const now = Date.now();
      if (it.readyAt > now) return this.schedule(it.readyAt - now);
      if (it.counted) {
        const r = this.relay();
        const wait = this.bucket.waitMs(r.bytesPerSec, r.burstBytes, now);
        if (wait > 0) {
          this.onLimited();
          if (r.onLimit !== 'drop') return this.schedule(wait);
          this.queue.shift();
          this.queuedBytes -= it.counted;
          this.dropped++;
          continue;
        }
        this.bucket.take(r.bytesPerSec, it.counted);
      }
      this.queue.shift();
      this.queuedBytes -= it.counted;
      if (!this.sendItem(it)) return this.close();
    }
  }

  schedule(ms) {
    this.timer = setTimeout(() => {
      this.timer = null;
      this.drain();
    }, ms);
  }

  close() {
    this.closed = true;
    clearTimeout(this.timer);
    clearTimeout(this.heldTimer);
    this.timer = null;
    this.held = null;
    this.queue = [];
    this.queuedBytes = 0;
  }
}
