// An APNs stand-in for tests: HTTP/2 over TLS on 127.0.0.1 with the key and
// certificate given, answering POST /3/device/<token> from a table and
// checking each provider token (ES256, a 64-byte signature, verified with
// the public key given). Prints its port, then one JSON line per request.
//   node h2stub.js KEY CERT PUBLIC_KEY STATUS REASON
'use strict';
const http2 = require('http2');
const fs = require('fs');
const crypto = require('crypto');

const [key, cert, pub, status, reason] = process.argv.slice(2);
const publicKey = crypto.createPublicKey(fs.readFileSync(pub));

function checkToken(auth) {
  const m = /^bearer (.+)\.(.+)\.(.+)$/.exec(auth || '');
  if (!m) return 'no bearer token';
  const header = JSON.parse(Buffer.from(m[1], 'base64url'));
  const claims = JSON.parse(Buffer.from(m[2], 'base64url'));
  const sig = Buffer.from(m[3], 'base64url');
  if (header.alg !== 'ES256') return 'alg ' + header.alg;
  if (sig.length !== 64) return 'signature of ' + sig.length + ' bytes';
  const ok = crypto.verify('sha256', Buffer.from(m[1] + '.' + m[2]),
                           {key: publicKey, dsaEncoding: 'ieee-p1363'}, sig);
  if (!ok) return 'bad signature';
  return 'ok ' + header.kid + ' ' + claims.iss;
}

const server = http2.createSecureServer({key: fs.readFileSync(key), cert: fs.readFileSync(cert)});
server.on('stream', (stream, headers) => {
  let body = '';
  stream.on('data', (c) => { body += c; });
  stream.on('end', () => {
    const line = {
      method: headers[':method'], path: headers[':path'], version: stream.session.alpnProtocol,
      topic: headers['apns-topic'], type: headers['apns-push-type'], priority: headers['apns-priority'],
      token: checkToken(headers['authorization']), body,
    };
    process.stdout.write(JSON.stringify(line) + '\n');
    const code = Number(status);
    stream.respond({':status': code, 'content-type': 'application/json'});
    stream.end(code === 200 ? '' : JSON.stringify({reason}));
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(server.address().port + '\n'));
