#!/usr/bin/env node
// An independent OpenID Connect provider (npm oauth2-mock-server) on loopback, for the
// sign-in client's interop tests. Prints "listening <port>" and then "issuer <url>"; the
// issuer is http://127.0.0.1:<port>. Stops on SIGTERM or SIGINT.
//
//   node tools/testservers/mock-oidc.mjs [port]

import { OAuth2Server } from 'oauth2-mock-server';

const port = Number(process.argv[2] ?? 0);
const server = new OAuth2Server();
await server.issuer.keys.generate('ES256');
await server.start(port, '127.0.0.1');
const bound = server.address().port;
server.issuer.url = `http://127.0.0.1:${bound}`;
// Claims that name the account, on every token it signs.
server.service.on('beforeTokenSigning', (token) => {
  token.payload.preferred_username = 'john';
  token.payload.email = 'john@example.org';
});
process.stdout.write(`listening ${bound}\nissuer ${server.issuer.url}\n`);
const stop = () => server.stop().then(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
