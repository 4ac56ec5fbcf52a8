// A scripted HTTP peer for tests: a plain HTTP/1.1 server, an HTTP/2 server
// over TLS and an HTTP/1.1-only server over TLS, all on 127.0.0.1 with free
// ports. Prints {"h1":port,"h2":port,"h1tls":port} on one line when listening
// and exits when its standard input closes.
//
// Control (plain server only):
//   POST /_mock/script {"routes": {"/path": [response, ...], "*": [...]}}
//     Each request to a path takes the next response of its list; the last one
//     repeats. A response: {"status": 200, "body": "text" | "json": value,
//     "headers": {...}, "delayMs": n, "hang": true}.
//   GET /_mock/requests   every request seen, in order:
//     {"server","httpVersion","method","url","path","headers","body"}
//   POST /_mock/reset     forgets the requests seen.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const http2 = require('http2');

const [certFile, keyFile] = process.argv.slice(2);
const tls = { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) };

let routes = {};
let counters = {};
let seen = [];

function pick(path) {
  const key = Object.prototype.hasOwnProperty.call(routes, path) ? path : '*';
  const list = routes[key];
  if (!Array.isArray(list) || list.length === 0) return { status: 200, body: '' };
  const i = counters[key] || 0;
  counters[key] = i + 1;
  return list[Math.min(i, list.length - 1)];
}

function control(req, res, path, body) {
  res.setHeader('Content-Type', 'application/json');
  if (path === '/_mock/script') {
    const doc = JSON.parse(body || '{}');
    routes = doc.routes || {};
    counters = {};
    res.end('{}');
  } else if (path === '/_mock/requests') {
    res.end(JSON.stringify(seen));
  } else if (path === '/_mock/reset') {
    seen = [];
    res.end('{}');
  } else {
    res.statusCode = 404;
    res.end('{}');
  }
}

function handler(server) {
  return (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      const path = req.url.split('?')[0];
      if (server === 'h1' && path.startsWith('/_mock/')) return control(req, res, path, body);
      const headers = {};
      for (const [k, v] of Object.entries(req.headers)) if (!k.startsWith(':')) headers[k] = v;
      seen.push({ server, httpVersion: req.httpVersion, method: req.method, url: req.url, path, headers, body });
      const r = pick(path);
      if (r.hang) return;  // never answers
      const send = () => {
        res.statusCode = r.status || 200;
        for (const [k, v] of Object.entries(r.headers || {})) res.setHeader(k, v);
        res.end(r.json !== undefined ? JSON.stringify(r.json) : (r.body || ''));
      };
      if (r.delayMs) setTimeout(send, r.delayMs); else send();
    });
  };
}

const servers = {
  h1: http.createServer(handler('h1')),
  h2: http2.createSecureServer({ ...tls, allowHTTP1: false }, handler('h2')),
  h1tls: https.createServer({ ...tls, ALPNProtocols: ['http/1.1'] }, handler('h1tls')),
};
servers.h2.on('sessionError', () => {});
const ports = {};
let pending = Object.keys(servers).length;
for (const [name, s] of Object.entries(servers)) {
  s.on('clientError', () => {});
  s.listen(0, '127.0.0.1', () => {
    ports[name] = s.address().port;
    if (--pending === 0) process.stdout.write(JSON.stringify(ports) + '\n');
  });
}
process.stdin.on('end', () => process.exit(0));
process.stdin.on('close', () => process.exit(0));
process.stdin.resume();
