// Request signing for the web remote's pages. The pairing token never goes over the network:
// the link carries it in its fragment (#t=...), which a browser never sends; the page keeps it in
// this host's storage and signs every request with HMAC-SHA256 keyed by the token's text:
//
//   "QSIG1\n" + method + "\n" + target + "\n" + hex SHA-256 of the body + "\n" + page + "\n"
//   + count + "\n" + the host's time in Unix milliseconds
//
// sent as "Authorization: QSIG1 page=...,n=...,ts=...,body=...,sig=...", or, for a URL the browser opens
// itself (an event stream, an image, a download), as a last query parameter
// "sig=<page>.<count>.<time>.<mac>" over the target without it. page is this page load's own
// name and count goes up by one with every signature, so the host takes each one once.
//
// Plain HTTP pages get no WebCrypto, so SHA-256 and HMAC are written out here (FIPS 180-4,
// RFC 2104), in the ES5 the TV face's browsers read. Nothing here touches the page until asked.
var QSign = (function() {
  'use strict';
  var K = [
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2];

  // The UTF-8 bytes of a string, as an array of numbers.
  function utf8(text) {
    var out = [], s = unescape(encodeURIComponent(String(text)));
    for (var i = 0; i < s.length; i++) out.push(s.charCodeAt(i));
    return out;
  }

  // SHA-256 of an array of bytes, as an array of 32 bytes.
  function sha256(bytes) {
    var h = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];
    var msg = bytes.slice(0), bitLen = bytes.length * 8;
    msg.push(0x80);
    while (msg.length % 64 !== 56) msg.push(0);
    // The length as 64 big-endian bits (the high word from the division, as bit shifts stop at 32).
    var hi = Math.floor(bitLen / 0x100000000), lo = bitLen >>> 0;
    msg.push(hi >>> 24 & 255, hi >>> 16 & 255, hi >>> 8 & 255, hi & 255, lo >>> 24 & 255, lo >>> 16 & 255, lo >>> 8 & 255, lo & 255);
    var w = new Array(64);
    for (var off = 0; off < msg.length; off += 64) {
      for (var t = 0; t < 16; t++) {
        var j = off + t * 4;
        w[t] = (msg[j] << 24 | msg[j + 1] << 16 | msg[j + 2] << 8 | msg[j + 3]) >>> 0;
      }
      for (t = 16; t < 64; t++) {
        var a15 = w[t - 15], a2 = w[t - 2];
        var s0 = (a15 >>> 7 | a15 << 25) ^ (a15 >>> 18 | a15 << 14) ^ a15 >>> 3;
        var s1 = (a2 >>> 17 | a2 << 15) ^ (a2 >>> 19 | a2 << 13) ^ a2 >>> 10;
        w[t] = (w[t - 16] + s0 + w[t - 7] + s1) >>> 0;
      }
      var a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
      for (t = 0; t < 64; t++) {
        var S1 = (e >>> 6 | e << 26) ^ (e >>> 11 | e << 21) ^ (e >>> 25 | e << 7);
        var ch = e & f ^ ~e & g;
        var t1 = (k + S1 + ch + K[t] + w[t]) >>> 0;
        var S0 = (a >>> 2 | a << 30) ^ (a >>> 13 | a << 19) ^ (a >>> 22 | a << 10);
        var maj = a & b ^ a & c ^ b & c;
        var t2 = (S0 + maj) >>> 0;
        k = g; g = f; f = e; e = (d + t1) >>> 0; d = c; c = b; b = a; a = (t1 + t2) >>> 0;
      }
      h[0] = (h[0] + a) >>> 0; h[1] = (h[1] + b) >>> 0; h[2] = (h[2] + c) >>> 0; h[3] = (h[3] + d) >>> 0;
      h[4] = (h[4] + e) >>> 0; h[5] = (h[5] + f) >>> 0; h[6] = (h[6] + g) >>> 0; h[7] = (h[7] + k) >>> 0;
    }
    var out = [];
    for (var i = 0; i < 8; i++) out.push(h[i] >>> 24 & 255, h[i] >>> 16 & 255, h[i] >>> 8 & 255, h[i] & 255);
    return out;
  }

  // HMAC-SHA256 (RFC 2104) of byte arrays.
  function hmac(key, message) {
    if (key.length > 64) key = sha256(key);
    var inner = [], outer = [];
    for (var i = 0; i < 64; i++) {
      var b = i < key.length ? key[i] : 0;
      inner.push(b ^ 0x36);
      outer.push(b ^ 0x5c);
    }
    return sha256(outer.concat(sha256(inner.concat(message))));
  }

  function hex(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i++) s += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
    return s;
  }

  // A fresh name for one page load: 16 random hex digits (the host only needs it distinct).
  function pageName() {
    var bytes = [], c = typeof crypto !== 'undefined' && crypto.getRandomValues ? crypto : null;
    if (c) {
      var a = new Uint8Array(8);
      c.getRandomValues(a);
      for (var i = 0; i < 8; i++) bytes.push(a[i]);
    } else {
      for (var j = 0; j < 8; j++) bytes.push(Math.floor(Math.random() * 256));
    }
    return hex(bytes);
  }

  // Signs requests with token; clock (default Date.now) is the page's own, offset by sync().
  function Signer(token, clock) {
    this.key = utf8(token);
    this.page = pageName();
    this.count = 0;
    this.offset = 0;
    this.clock = clock || function() { return Date.now(); };
  }
  Signer.prototype.now = function() { return Math.round(this.clock() + this.offset); };
  // Takes the host's clock (Unix milliseconds), as /time or a refusal to sign again tells it.
  Signer.prototype.sync = function(hostNow) {
    if (typeof hostNow === 'number' && isFinite(hostNow)) this.offset = hostNow - this.clock();
  };
  Signer.prototype.fields = function(method, target, bodyHex) {
    var n = ++this.count, ts = this.now();
    var text = 'QSIG1\n' + method + '\n' + target + '\n' + bodyHex + '\n' + this.page + '\n' + n + '\n' + ts;
    return {n: n, ts: ts, sig: hex(hmac(this.key, utf8(text)))};
  };
  // The Authorization header's value for method, target and body (a string; none: empty).
  Signer.prototype.header = function(method, target, body) {
    var bodyHex = hex(sha256(utf8(body || ''))), f = this.fields(method, target, bodyHex);
    return 'QSIG1 page=' + this.page + ',n=' + f.n + ',ts=' + f.ts + ',body=' + bodyHex + ',sig=' + f.sig;
  };
  // target with its signature as the last query parameter, for a GET the browser makes itself.
  Signer.prototype.url = function(target) {
    var f = this.fields('GET', target, EMPTY);
    return target + (target.indexOf('?') < 0 ? '?' : '&') + 'sig=' + this.page + '.' + f.n + '.' + f.ts + '.' + f.sig;
  };
  var EMPTY = hex(sha256([]));

  // The token of a page at loc: from the fragment's t, kept in storage (get/set) when found; else
  // the one kept before. Hex digits only. A query's t (the older link form, which put the token
  // where the network reads it) is never taken: the host answers that form with a page that
  // says to use the new link.
  function takeToken(hash, search, get, set) {
    var found = '';
    var parts = String(hash).replace(/^#/, '').split('&');
    for (var i = 0; i < parts.length && !found; i++) {
      var m = /^t=([0-9a-fA-F]+)$/.exec(parts[i]);
      if (m) found = m[1];
    }
    if (found) set('twk.t', found);
    var token = found || get('twk.t') || '';
    return /^[0-9a-fA-F]+$/.test(token) ? token : '';
  }
  // The address without its token: the query's and the fragment's t parameter removed.
  function withoutToken(path, search, hash) {
    function clean(text, mark) {
      var kept = [], body = String(text), parts = (body.charAt(0) === mark ? body.slice(1) : body).split('&');
      for (var i = 0; i < parts.length; i++) if (parts[i] && !/^t(=|$)/.test(parts[i])) kept.push(parts[i]);
      return kept.length ? mark + kept.join('&') : '';
    }
    return path + clean(search, '?') + clean(hash, '#');
  }
  // Takes the page's token from its address into storage, and out of the address bar.
  function adopt(loc, hist, get, set) {
    var token = takeToken(loc.hash, loc.search, get, set);
    var bare = withoutToken(loc.pathname, loc.search, loc.hash);
    if (bare !== loc.pathname + loc.search + loc.hash && hist && hist.replaceState) {
      try { hist.replaceState(null, '', bare); } catch (e) {}
    }
    return token;
  }

  return {sha256Hex: function(text) { return hex(sha256(utf8(text))); },
          hmacHex: function(key, text) { return hex(hmac(utf8(key), utf8(text))); },
          hmacBytesHex: function(key, message) { return hex(hmac(key, message)); },
          Signer: Signer, takeToken: takeToken, withoutToken: withoutToken, adopt: adopt};
})();
