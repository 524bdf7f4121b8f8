// The server as a program: command-line options, the "listening <port>" line,
// exit codes, and wss with a certificate of its own.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client, control, startCli } from '../testkit.mjs';
import { defaultSettings, parseCommandLine } from '../lib/settings.mjs';

test('command-line options land in the settings', () => {
  const cases = [
    [['0'], (s) => s.port === 0],
    [['4455', '--host', '::1'], (s) => s.port === 4455 && s.host === '::1'],
    [['--plan', 'team', '--max-bytes', '18446744073709551615', '--reauth-secs', '600'],
      (s) => s.limits.plan === 'team' && s.limits.maxBytes === '18446744073709551615' && s.limits.reauthSecs === 600],
    [['--disabled-caps', 'fec, skip,,zctl', '--server-caps', 'x'],
      (s) => s.limits.disabledCaps.join() === 'fec,skip,zctl' && s.limits.serverCaps.join() === 'x'],
    [['--limits', '{"notice":"n","minApp":"1.0"}'], (s) => s.limits.notice === 'n' && s.limits.minApp === '1.0' && s.limits.plan === 'free'],
    [['--turn-url', 'turn:a:1,turn:b:2', '--turn-url', 'turn:c:3', '--turn-secret', 'k', '--turn-ttl', '60'],
      (s) => s.turn.urls.join() === 'turn:a:1,turn:b:2,turn:c:3' && s.turn.secret === 'k' && s.turn.ttlSecs === 60],
    [['--relay-bytes-per-sec', '0', '--relay-as', 'relayData', '--on-rate-limit', 'drop'],
      (s) => s.relay.bytesPerSec === 0 && s.relay.as === 'relayData' && s.relay.onLimit === 'drop'],
    [['--refuse-joins', '3', '--refuse-role', 'sender', '--drop-after', '4', '--drop-mode', 'close', '--delay-ms', '20', '--reorder', '--mitm', 'epk', '--reassign', '2', '--upgrade-status', '401'],
      (s) => s.faults.refuseJoins === 3 && s.faults.refuseRole === 'sender' && s.faults.dropAfter === 4 && s.faults.dropMode === 'close' &&
        s.faults.delayMs === 20 && s.faults.reorder && s.faults.mitm === 'epk' && s.faults.reassign === 2 && s.faults.upgradeStatus === 401],
    [['--no-limits', '--no-control', '--require-auth', '--no-reauth-enforce'],
      (s) => !s.sendLimits && !s.control && s.requireAuth && !s.reauth.enforce],
  ];
  for (const [args, check] of cases) assert.ok(check(parseCommandLine(args).settings), args.join(' '));
  assert.deepEqual(parseCommandLine([]).settings, defaultSettings());

  const bad = [
    ['--host', '192.0.2.1'], ['--port', '-1'], ['70000'], ['--relay-as', 'text'], ['--mitm', 'all'],
    ['--max-bytes', '18446744073709551616'], ['--limits', '{bad'], ['--delay-ms', '1.5'], ['--unknown'],
    ['--tls-cert', 'x.pem'],
  ];
  for (const args of bad) assert.throws(() => parseCommandLine(args), Error, args.join(' '));
});

test('port 0: prints "listening <port>", serves, and stops on SIGTERM', async () => {
  const srv = startCli(['0', '--plan', 'cli-plan', '--refuse-joins', '1', '--token', 'clitok=carl', '--require-auth']);
  const port = await srv.ready;
  assert.match(srv.stdout(), /^listening \d+\n$/);
  const url = `ws://127.0.0.1:${port}/ws`;
  await assert.rejects(Client.connect(url), (e) => e.status === 401);
  const c = await Client.connect(url, { token: 'clitok' });
  assert.equal((await c.take('limits')).env.payload.plan, 'cli-plan');
  c.join('CLICLICLICLICLICLICLICLICLICLI', 'sender');
  assert.equal((await c.take('error')).env.payload.message, 'code already in use');
  const st = await control(`http://127.0.0.1:${port}`, 'state');
  assert.equal(st.connections[0].account, 'carl');
  c.close();
  srv.child.kill('SIGTERM');
  assert.equal((await srv.exited).code, 0);
});

test('bad options exit with status 2 and the usage', async () => {
  const srv = startCli(['--relay-as', 'carrier-pigeon']);
  await assert.rejects(srv.ready);
  const { code } = await srv.exited;
  assert.equal(code, 2);
  assert.match(srv.stderr(), /relay\.as must be binary or relayData/);
  assert.match(srv.stderr(), /^usage:/m);
});

test('wss with the given certificate', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'sigtls-'));
  const cert = join(dir, 'cert.pem');
  const key = join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=localhost', '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost'],
  { stdio: 'ignore' });
  const srv = startCli(['0', '--tls-cert', cert, '--tls-key', key]);
  const port = await srv.ready;
  const ca = readFileSync(cert);
  // Without the certificate as a trust anchor the handshake fails.
  await assert.rejects(Client.connect(`wss://127.0.0.1:${port}/ws`));
  const c = await Client.connect(`wss://127.0.0.1:${port}/ws`, { ca });
  assert.equal((await c.take('limits')).env.payload.plan, 'free');
  c.close();
  srv.child.kill('SIGTERM');
  await srv.exited;
});
