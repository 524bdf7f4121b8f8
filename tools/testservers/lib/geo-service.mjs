// The place service: where an address is, for the speed test's endpoints.
//
//   GET /geo?ip=ADDR               ->  {city, country} from the table below; {country}
//                                      alone for 198.51.100.0/24; {error} for others
//   GET /_test/geo-requests        ->  { requests: [ {ip, authorization} ] }, every
//                                      request in order with the Authorization header
//                                      it carried (null without one)

import { sendJson } from './http-app.mjs';

function placeOf(ip) {
  if (ip.startsWith('127.')) return { city: 'Graz', country: 'Austria' };
  if (ip.startsWith('203.0.113.')) return { city: 'Lisbon', country: 'Portugal' };
  if (ip.startsWith('198.51.100.')) return { country: 'Norway' };
  if (ip.toLowerCase().startsWith('2001:db8:')) return { city: 'Turku', country: 'Finland' };
  return { error: 'unknown address' };
}

export function mountGeoService(app, ctx) {
  const requests = [];
  app.route('GET', '/geo', (req, res, url) => {
    const ip = url.searchParams.get('ip') ?? '';
    requests.push({ ip, authorization: req.headers.authorization ?? null });
    sendJson(res, 200, placeOf(ip));
  });
  if (ctx.settings.control)
    app.route('GET', '/_test/geo-requests', (req, res) => sendJson(res, 200, { requests }), { loopbackOnly: true });
  return { requests };
}
