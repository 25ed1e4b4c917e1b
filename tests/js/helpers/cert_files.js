'use strict';
// A self-signed ECDSA P-256 certificate and its key as PEM files, for a
// relay started with --cert/--key (the same identity across restarts).
// Made with GnuTLS's certtool (gnutls-bin, installed by scripts/setup.sh).
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// Valid for 13 days: pinned clients accept at most 14.
const TEMPLATE = [
  'cn = "tolvane test relay"',
  'expiration_days = 13',
  'ip_address = "127.0.0.1"',
  'dns_name = "localhost"',
  'tls_www_server',
  'signing_key',
  '',
].join('\n');

// Writes key.pem and cert.pem into a fresh temporary directory; returns
// { dir, cert, key, remove() }.
function makeCertFiles() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-cert-'));
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  const template = path.join(dir, 'template.cfg');
  fs.writeFileSync(template, TEMPLATE);
  const run = (args) => execFileSync('certtool', args, { stdio: ['ignore', 'ignore', 'pipe'], timeout: 10000 });
  run(['--generate-privkey', '--key-type=ecdsa', '--curve=secp256r1', '--no-text', '--outfile', key]);
  run(['--generate-self-signed', '--load-privkey', key, '--template', template, '--outfile', cert]);
  return { dir, cert, key, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

module.exports = { makeCertFiles };
