#!/usr/bin/env node
// An S3-compatible server for the storage tests, on loopback only.
//
// s3rver stores buckets and objects in a temporary directory but accepts any
// SigV4 signature, so a test against it alone proves nothing about signing.
// In front of it sits a small proxy that checks every request's signature
// (Authorization header or presigned query) with the configured keys, and the
// body against its x-amz-content-sha256, answering 403/400 with S3-style XML
// errors; everything else passes through byte for byte.
//
// GET /_requests (unsigned) lists the requests that passed the check, one per
// line: method, decoded path and the sorted names of the query parameters, so
// tests can see which S3 operations a client used.
//
// POST /_hold-heads?bucket=NAME&count=N (unsigned) holds the next N HeadBucket requests for
// NAME (path style) until all N have arrived, then lets them through together: N clients that
// start at once all find the bucket missing and race to create it, and all but one get the
// 409 BucketAlreadyExists a real service answers.
//
// Usage: node s3-test-server.js ACCESS_KEY SECRET_KEY
// Prints the proxy's port on stdout when ready; stops on SIGTERM, SIGINT or
// when stdin closes (the test process went away), removing its directory.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

let S3rver, aws4, AWSAccount;
try {
  S3rver = require('s3rver');
  AWSAccount = require('s3rver/lib/models/account');
  aws4 = require('aws4');
} catch (e) {
  process.stderr.write(`s3-test-server: missing npm package (${e.message.split('\n')[0]})\n`);
  process.exit(3);
}

const [accessKey, secretKey] = process.argv.slice(2);
if (!accessKey || !secretKey) {
  process.stderr.write('usage: s3-test-server.js ACCESS_KEY SECRET_KEY\n');
  process.exit(2);
}

function xmlEscape(s) {
  return String(s).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
}

function sendError(req, res, status, code, message) {
  const body =
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    `<Error><Code>${code}</Code><Message>${xmlEscape(message)}</Message>` +
    `<Resource>${xmlEscape(req.url.split('?')[0])}</Resource><RequestId>0</RequestId></Error>`;
  // Answers to HEAD have no body: name the error in headers as some services do.
  res.writeHead(status, {
    'Content-Type': 'application/xml',
    'Content-Length': Buffer.byteLength(body),
    'x-amz-error-code': code,
    'x-amz-error-message': message,
    Connection: 'close',
  });
  res.end(req.method === 'HEAD' ? undefined : body);
  req.resume();
}

const kMismatch =
  'The request signature we calculated does not match the signature you provided. ' +
  'Check your key and signing method.';

// Recomputes the signature of a request from the parts it says it signed.
// Returns null when it matches, else [status, code, message].
function checkSignature(req) {
  const url = new URL(req.url, 'http://placeholder');
  const presigned = url.searchParams.has('X-Amz-Signature');
  let credential, signedHeaders, given, date;
  if (presigned) {
    credential = url.searchParams.get('X-Amz-Credential') || '';
    signedHeaders = url.searchParams.get('X-Amz-SignedHeaders') || '';
    given = url.searchParams.get('X-Amz-Signature');
    date = url.searchParams.get('X-Amz-Date') || '';
    const expires = Number(url.searchParams.get('X-Amz-Expires'));
    const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(date);
    if (!m || !(expires > 0 && expires <= 604800)) {
      return [400, 'AuthorizationQueryParametersError', 'X-Amz-Date or X-Amz-Expires is malformed'];
    }
    const signedAt = Date.UTC(m[1], m[2] - 1, m[3], m[4], m[5], m[6]);
    if (Date.now() > signedAt + expires * 1000) {
      return [403, 'AccessDenied', 'Request has expired'];
    }
  } else {
    const auth = req.headers.authorization || '';
    const m = /^AWS4-HMAC-SHA256 Credential=([^,]+), ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]+)$/.exec(auth);
    if (!m) {
      return [403, 'AccessDenied', 'Anonymous access is forbidden for this test server'];
    }
    [, credential, signedHeaders, given] = m;
    date = req.headers['x-amz-date'] || '';
    if (!signedHeaders.split(';').includes('x-amz-content-sha256') || !req.headers['x-amz-content-sha256']) {
      return [400, 'InvalidRequest', 'Missing required header for this request: x-amz-content-sha256'];
    }
  }
  const [keyId, scopeDate, region, service] = credential.split('/');
  if (keyId !== accessKey) {
    return [403, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.'];
  }
  if (!date.startsWith(scopeDate || '-')) {
    return [403, 'SignatureDoesNotMatch', kMismatch];
  }

  const headers = {};
  const include = {};
  for (const name of signedHeaders.split(';')) {
    if (req.headers[name] === undefined) {
      return [403, 'SignatureDoesNotMatch', kMismatch];
    }
    headers[name] = req.headers[name];
    include[name] = true;
  }
  let signerPath = req.url;
  if (presigned) {
    url.searchParams.delete('X-Amz-Signature');
    signerPath = url.pathname + (url.searchParams.toString() ? '?' + url.searchParams.toString() : '');
  }
  const signer = new aws4.RequestSigner(
    {
      method: req.method,
      path: signerPath,
      headers,
      service,
      region,
      signQuery: presigned,
      doNotModifyHeaders: true,
      extraHeadersToInclude: include,
    },
    { accessKeyId: accessKey, secretAccessKey: secretKey },
  );
  signer.datetime = date;
  const expected = signer.signature();
  if (expected.length !== given.length || !crypto.timingSafeEqual(Buffer.from(expected), Buffer.from(given))) {
    return [403, 'SignatureDoesNotMatch', kMismatch];
  }
  return null;
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 's3-test-server-'));
  // s3rver only knows its built-in account; give it ours so that forwarded
  // requests keep their own Authorization untouched.
  AWSAccount.DUMMY_ACCOUNT.createKeyPair(accessKey, secretKey);
  const backend = new S3rver({ address: '127.0.0.1', port: 0, silent: true, directory: dir });
  const { port: backendPort } = await backend.run();

  const seen = [];
  const holds = new Map(); // bucket -> { count, waiting: [continuations] }
  const proxy = http.createServer((req, res) => {
    if (req.method === 'GET' && req.url === '/_requests') {
      const body = seen.join('\n');
      res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': Buffer.byteLength(body) });
      res.end(body);
      return;
    }
    const control = new URL(req.url, 'http://placeholder');
    if (req.method === 'POST' && control.pathname === '/_hold-heads') {
      holds.set(control.searchParams.get('bucket'), {
        count: Number(control.searchParams.get('count')),
        waiting: [],
      });
      res.writeHead(204);
      res.end();
      return;
    }
    const bucket = control.pathname.replace(/^\/|\/$/g, '');
    const hold = req.method === 'HEAD' && holds.get(bucket);
    if (hold) {
      hold.waiting.push(() => forward(req, res));
      if (hold.waiting.length >= hold.count) {
        holds.delete(bucket);
        hold.waiting.forEach((go) => go());
      }
      return;
    }
    forward(req, res);
  });
  const forward = (req, res) => {
    const refused = checkSignature(req);
    if (refused) {
      sendError(req, res, ...refused);
      return;
    }
    const target = new URL(req.url, 'http://placeholder');
    const names = [...target.searchParams.keys()].filter((k) => !k.startsWith('X-Amz-')).sort();
    seen.push(`${req.method} ${decodeURIComponent(target.pathname)} ${names.join(',')}`.trim());
    const hasBody = req.headers['content-length'] !== undefined && req.headers['content-length'] !== '0';
    if (req.headers['transfer-encoding'] && req.method === 'PUT') {
      sendError(req, res, 411, 'MissingContentLength', 'You must provide the Content-Length HTTP header.');
      return;
    }
    const declared = req.headers['x-amz-content-sha256'];
    const checkBody = declared && /^[0-9a-f]{64}$/.test(declared);
    const upstream = http.request({
      host: '127.0.0.1',
      port: backendPort,
      method: req.method,
      path: req.url,
      headers: req.rawHeaders,
    });
    upstream.on('response', (up) => {
      res.writeHead(up.statusCode, up.statusMessage, up.rawHeaders);
      up.pipe(res);
    });
    upstream.on('error', () => res.destroy());
    // The body goes on as it arrives; a body that does not match its declared
    // hash is cut off before the end, so the store never completes it.
    const hash = crypto.createHash('sha256');
    req.on('data', (chunk) => {
      hash.update(chunk);
      if (!upstream.write(chunk)) {
        req.pause();
        upstream.once('drain', () => req.resume());
      }
    });
    req.on('end', () => {
      if (checkBody && hash.digest('hex') !== declared && (hasBody || declared)) {
        upstream.destroy();
        sendError(req, res, 400, 'XAmzContentSHA256Mismatch',
          "The provided 'x-amz-content-sha256' header does not match what was computed.");
        return;
      }
      upstream.end();
    });
  };
  proxy.listen(0, '127.0.0.1', () => {
    process.stdout.write(`${proxy.address().port}\n`);
  });

  let stopping = false;
  const stop = async () => {
    if (stopping) {
      return;
    }
    stopping = true;
    proxy.close();
    try {
      await backend.close();
    } catch (e) {
      // already down
    }
    fs.rmSync(dir, { recursive: true, force: true });
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.stdin.on('end', stop);
  process.stdin.on('error', stop);
  process.stdin.resume();
}

main().catch((e) => {
  process.stderr.write(`s3-test-server: ${e.stack || e}\n`);
  process.exit(1);
});
