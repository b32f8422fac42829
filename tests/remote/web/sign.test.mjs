// Unit tests of the pages' request signing (src/remote/web/sign.js), run in a bare VM context as
// an old browser without WebCrypto would run it: RFC 4231's HMAC-SHA256 vectors, SHA-256 at the
// padding edges, the signature's two forms as the host reads them, and the token's way from
// the link into storage and out of the address bar.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {createHash} from 'node:crypto';
import {readFileSync} from 'node:fs';
import {fileURLToPath} from 'node:url';
import vm from 'node:vm';

const source = readFileSync(fileURLToPath(new URL('../../../src/remote/web/sign.js', import.meta.url)), 'utf8');
const context = vm.createContext({});
vm.runInContext(source + ';this.QSign = QSign;', context);
const Q = context.QSign;
const bytes = (b, n) => new Array(n).fill(b);
const ascii = s => [...Buffer.from(s, 'latin1')];

test('HMAC-SHA256 gives the RFC 4231 test vectors', () => {
  const range = Array.from({length: 25}, (_, i) => i + 1);
  const cases = [
    [bytes(0x0b, 20), ascii('Hi There'), 'b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7'],
    [ascii('Jefe'), ascii('what do ya want for nothing?'), '5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843'],
    [bytes(0xaa, 20), bytes(0xdd, 50), '773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe'],
    [range, bytes(0xcd, 50), '82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b'],
    [bytes(0x0c, 20), ascii('Test With Truncation'), 'a3b6167473100ee06e0c796c2955552b'],  // truncated to 128 bits
    [bytes(0xaa, 131), ascii('Test Using Larger Than Block-Size Key - Hash Key First'),
     '60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54'],
    [bytes(0xaa, 131), ascii('This is a test using a larger than block-size key and a larger than block-size data. ' +
                             'The key needs to be hashed before being used by the HMAC algorithm.'),
     '9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2'],
  ];
  cases.forEach(([key, data, want], i) => {
    assert.equal(Q.hmacBytesHex(key, data).slice(0, want.length), want, `test case ${i + 1}`);
  });
});

test('SHA-256 over every padding edge and UTF-8 text', () => {
  for (const n of [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 1000]) {
    const text = 'a'.repeat(n);
    assert.equal(Q.sha256Hex(text), createHash('sha256').update(text).digest('hex'), `${n} bytes`);
  }
  const utf8 = 'é€😀 Wohnzimmer';
  assert.equal(Q.sha256Hex(utf8), createHash('sha256').update(utf8, 'utf8').digest('hex'));
});

test('the signer signs what the host reads, each signature with a new count', () => {
  // The same request as the host's known answer (RequestSignatureTest).
  const signer = new Q.Signer('0123456789abcdef0123456789abcdef', () => 1766000000000);
  signer.page = 'page0001';
  signer.count = 6;
  assert.equal(signer.header('POST', '/cmd', '{"op":"toggle"}'),
               'QSIG1 page=page0001,n=7,ts=1766000000000,' +
               'body=fee174f938da747246d7676cb853d616d686617e422159d6784fa0a295ac74c1,' +
               'sig=a2dac39599c063b17a0ee476dd0d10941c164aebf1b93b28b0a556d947352160');
  // The host's clock from /time moves every later time; the count goes on.
  signer.sync(1766000005000);
  assert.match(signer.url('/art.jpg?v=3'), /^\/art\.jpg\?v=3&sig=page0001\.8\.1766000005000\.[0-9a-f]{64}$/);
  assert.match(signer.url('/events'), /^\/events\?sig=page0001\.9\.1766000005000\.[0-9a-f]{64}$/);
  signer.sync(NaN);
  assert.equal(signer.now(), 1766000005000);
  // Page names are 16 hex digits and differ between page loads.
  const a = new Q.Signer('t').page, b = new Q.Signer('t').page;
  assert.match(a, /^[0-9a-f]{16}$/);
  assert.notEqual(a, b);
});

test('the token: from the fragment (never an old link\'s query) into storage, out of the address bar', () => {
  const cases = [
    // hash, search, stored before, token, what the address bar keeps
    ['#t=ab12', '', null, 'ab12', '/'],
    ['#t=ab12&x=1', '?owner=1', null, 'ab12', '/?owner=1#x=1'],
    ['', '?t=cd34&owner=1', null, '', '/?owner=1'],
    ['#t=ab12', '?t=cd34', null, 'ab12', '/'],
    ['', '', 'ef56', 'ef56', '/'],
    ['#t=not-hex', '', 'ef56', 'ef56', '/'],
    ['', '', null, '', '/'],
  ];
  for (const [hash, search, stored, token, bare] of cases) {
    const store = new Map(stored ? [['twk.t', stored]] : []);
    const replaced = [];
    const got = Q.adopt({pathname: '/', search, hash}, {replaceState: (s, t, url) => replaced.push(url)},
                        k => store.get(k) ?? null, (k, v) => store.set(k, v));
    assert.equal(got, token, `${hash} ${search}`);
    assert.equal(store.get('twk.t') ?? '', token || (stored ?? ''), `${hash} ${search}`);
    // The address is replaced only when it held something to take out.
    assert.deepEqual(replaced, bare === '/' + search + hash ? [] : [bare], `${hash} ${search}`);
  }
});
