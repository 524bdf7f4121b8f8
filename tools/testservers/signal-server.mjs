#!/usr/bin/env node
// Test signaling server. One HTTP server carries every service of the process:
//   /ws        the signaling WebSocket (lib/signal-service.mjs)
//   /_test/    control routes for tests, loopback only (lib/control-routes.mjs)
//   /tag       the @tag REST API (lib/tag-service.mjs)
//   /realms/   the OpenID Connect provider (lib/oidc-provider.mjs)
//   /geo       where an address is (lib/geo-service.mjs)
// They share ctx: settings, tokens (issued access tokens), signal (events, "t#" rooms).

import { fileURLToPath } from 'node:url';
import { realpathSync } from 'node:fs';
import { HttpApp } from './lib/http-app.mjs';
import { Recorder } from './lib/recorder.mjs';
import { SignalService } from './lib/signal-service.mjs';
import { mountControl } from './lib/control-routes.mjs';
import { mountOidc } from './lib/oidc-provider.mjs';
import { mountTagService } from './lib/tag-service.mjs';
import { mountUsageReports } from './lib/usage-reports.mjs';
import { mountGeoService } from './lib/geo-service.mjs';
import { TokenRegistry, parseTokenArg } from './lib/tokens.mjs';
import { checkSettings, defaultSettings, mergeSettings, parseCommandLine, USAGE } from './lib/settings.mjs';

// Starts the server in this process. options: settings to merge over the
// defaults, plus tokens (entries) and tokenFiles (paths).
// Resolves to { port, url, ctx, close() }.
export async function startSignalServer(options = {}) {
  const { tokens = [], tokenFiles = [], ...patch } = options;
  const settings = mergeSettings(defaultSettings(), structuredClone(patch));
  const err = checkSettings(settings);
  if (err) throw new Error(err);
  const ctx = { settings, tokens: new TokenRegistry(), recorder: new Recorder() };
  for (const f of tokenFiles) ctx.tokens.loadFile(f);
  for (const t of tokens) ctx.tokens.add(t);

  const app = new HttpApp();
  ctx.app = app;
  ctx.signal = new SignalService(ctx);
  ctx.signal.mount(app);
  if (settings.control) mountControl(app, ctx);
  ctx.tag = mountTagService(app, ctx);
  ctx.oidc = mountOidc(app, ctx);
  if (settings.control) mountUsageReports(app, ctx);
  ctx.geo = mountGeoService(app, ctx);

  const port = await app.listen(settings);
  const scheme = settings.tlsCert ? 'wss' : 'ws';
  const host = settings.host.includes(':') ? `[${settings.host}]` : settings.host;
  return {
    port,
    url: `${scheme}://${host}:${port}/ws`,
    base: `${settings.tlsCert ? 'https' : 'http'}://${host}:${port}`,
    ctx,
    async close() {
      ctx.signal.closeAll();
      await app.close();
    },
  };
}

async function main() {
  let parsed;
  try {
    parsed = parseCommandLine(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`signal-server: ${e.message}\n${USAGE}`);
    process.exit(2);
  }
  if (parsed.help) {
    process.stdout.write(USAGE);
    return;
  }
  let server;
  try {
    server = await startSignalServer({
      ...parsed.settings,
      tokens: parsed.tokens.map(parseTokenArg),
      tokenFiles: parsed.tokenFiles,
    });
  } catch (e) {
    process.stderr.write(`signal-server: ${e.message}\n`);
    process.exit(1);
  }
  // Also with a fixed port: the line tells a test that the server is ready.
  process.stdout.write(`listening ${server.port}\n`);
  const stop = () => server.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === realpathSync(process.argv[1])) main();
