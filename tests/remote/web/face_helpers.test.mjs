// Unit tests for the pure helpers of the TV face page: the <script id="helpers"> block of
// src/remote/web/face.html is run in a bare VM context and its functions called.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {fileURLToPath} from 'node:url';
import vm from 'node:vm';

const pagePath = fileURLToPath(new URL('../../../src/remote/web/face.html', import.meta.url));
const html = readFileSync(pagePath, 'utf8');
const block = /<script id="helpers">([\s\S]*?)<\/script>/.exec(html);
assert.ok(block, 'face.html has a <script id="helpers"> block');
const h = vm.createContext({});
vm.runInContext(block[1] + ';this.TL = TL; this.Timeline = Timeline;', h);

// A 2D context that records the strokes and fills it is asked for.
function recorder() {
  const ops = [];
  let path = [];
  const g = {
    ops, globalAlpha: 1, lineWidth: 1, strokeStyle: '', fillStyle: '',
    setTransform() {}, clearRect() { ops.length = 0; },
    beginPath() { path = []; }, moveTo(x, y) { path.push([x, y]); }, lineTo(x, y) { path.push([x, y]); },
    closePath() {},
    stroke() { ops.push({kind: 'stroke', width: g.lineWidth, alpha: g.globalAlpha, style: g.strokeStyle, path}); },
    fill() { ops.push({kind: 'fill', alpha: g.globalAlpha, style: g.fillStyle, path}); },
  };
  return g;
}
const canvas = () => ({width: 1728, height: 40});

test('the played line and the remainder at the ends of the bar', () => {
  const g0 = recorder();
  const t0 = new h.Timeline(canvas(), g0);
  assert.equal(t0.draw(0, true, 0), true);
  assert.deepEqual(g0.ops.map(o => [o.kind, o.width, o.alpha]), [['stroke', 6, 0.3]]);
  assert.deepEqual(g0.ops[0].path, [[3, 30], [1725, 30]]);

  const g1 = recorder();
  const t1 = new h.Timeline(canvas(), g1);
  t1.draw(1, true, 0);
  const strokes = g1.ops.filter(o => o.kind === 'stroke');
  assert.equal(strokes.length, 1, 'no remainder at f = 1');
  assert.equal(strokes[0].width, 8);
  assert.deepEqual(strokes[0].path, [[4, 30], [1724, 30]]);
  assert.equal(g1.ops.filter(o => o.kind === 'fill').length, 2, 'two hill layers under the line');
  // Hills stand on the line's top edge and never hang below it.
  for (const f of g1.ops.filter(o => o.kind === 'fill')) for (const [, y] of f.path) assert.ok(y <= 30);
});

test('the paint key: a paused, settled timeline paints once', () => {
  const g = recorder();
  const t = new h.Timeline(canvas(), g);
  t.draw(0.5, false, 0);
  assert.equal(t.painted, 1);
  for (let ms = 16; ms < 1000; ms += 16) t.draw(0.5, false, ms);
  assert.equal(t.painted, 1);
  // Playing raises the hills (from the next frame on) and moves them: every frame paints.
  t.draw(0.5, true, 1016);
  t.draw(0.5, true, 1032);
  t.draw(0.5, true, 1048);
  assert.equal(t.painted, 3);
});

test('no hill sample above 23, even at level 1', () => {
  const levels = [{v: 1, l: 1, r: 1}, {v: 0.5}, {}];
  for (const m of levels) {
    const t = new h.Timeline(canvas(), recorder());
    t.setLevel(m, 0);
    for (let ms = 0; ms <= 3000; ms += 16) t.draw(1, true, ms);  // the factor settles at 1.4
    for (let phase = 0; phase < 1; phase += 0.05)
      for (const k of [0, 1])
        for (const clock of [0, 0.7, 1.3, 2.9]) {
          const peak = Math.max(...h.hillSamples(k, 1720, phase, clock, 1.4, 1, false).map(p => p[1]));
          assert.ok(peak <= 23, `layer ${k} phase ${phase} peak ${peak}`);
        }
  }
  // The knee only bends what is above it and never reaches the cap.
  assert.equal(h.softKnee(16), 16);
  assert.ok(h.softKnee(1000) <= 23 && h.softKnee(1000) > 22.99);
  assert.ok(h.softKnee(20) < 20);
});

test('pause ease: the hills sink over 350 ms on the cubic-out curve', () => {
  const t = new h.Timeline(canvas(), recorder());
  t.draw(0.5, true, 0);
  assert.equal(t.rise, 1);
  t.draw(0.5, false, 100);
  assert.equal(t.rise, 1);
  t.draw(0.5, false, 100 + 175);
  assert.ok(Math.abs(t.rise - (1 - (1 - Math.pow(0.5, 3)))) < 1e-9, `${t.rise}`);
  t.draw(0.5, false, 100 + 350);
  assert.equal(t.rise, 0);
  const phase = t.phase;
  t.draw(0.5, false, 600);
  assert.equal(t.phase, phase, 'the loop stands still while paused');
});

test('the level factor follows meters and returns to 1 without them', () => {
  const t = new h.Timeline(canvas(), recorder());
  t.draw(0.5, true, 0);
  t.setLevel({v: 1}, 0);
  for (let ms = 16; ms <= 1500; ms += 16) t.draw(0.5, true, ms);
  assert.ok(Math.abs(t.factor - 1.4) < 0.01, `${t.factor}`);
  for (let ms = 1516; ms <= 6000; ms += 16) t.draw(0.5, true, ms);
  assert.ok(Math.abs(t.factor - 1) < 0.01, `${t.factor}`);
  assert.equal(h.meterLevel({v: 0}), 0);
  assert.equal(h.meterLevel({v: 0.1, l: 1, r: 0.2}), 1);
});

test('the hue eases along the shortest arc: 350 to 10 passes through 0', () => {
  const t = new h.Timeline(canvas(), recorder());
  t.setHue(350, 0);
  t.setHue(10, 1000);
  const seen = [];
  for (let ms = 1000; ms <= 1900; ms += 30) seen.push(((t.hueNow(ms) % 360) + 360) % 360);
  for (const hue of seen) assert.ok(hue >= 349.99 || hue <= 10.01, `hue ${hue}`);
  assert.ok(seen.some(x => x < 1 || x > 359), 'crosses 0');
  assert.equal(((t.hueNow(1900) % 360) + 360) % 360, 10);
  assert.equal(h.hueArc(10, 350), -20);
  assert.equal(h.hueArc(0, 180), -180);
  assert.deepEqual(Array.from(h.hslRgb(348, 0.78, 0.58)), [231, 64, 98]);
});

test('the backing scale: stage scale times pixel ratio, 1..2, in quarters', () => {
  const c = canvas();
  const t = new h.Timeline(c, recorder());
  const cases = [[0.5, 1, 1, 1728, 40], [1, 1, 1, 1728, 40], [1, 1.3, 1.25, 2160, 50], [2, 2, 2, 3456, 80], [1.1, 1, 1, 1728, 40]];
  for (const [scale, dpr, k, w, hh] of cases) {
    t.fit(scale, dpr);
    assert.deepEqual([t.k, c.width, c.height], [k, w, hh], `scale ${scale} dpr ${dpr}`);
  }
});

test('lyrics: parse, first tag, drop empty lines, sort', () => {
  const lines = h.parseLyrics('[00:06.00] b\n  [0:02.5][0:09] a  \n[00:04] \nno tag\n[1:00.25]last\r\n[00:01]first');
  assert.deepEqual(JSON.parse(JSON.stringify(lines)),
                   [{t: 1, text: 'first'}, {t: 2.5, text: '[0:09] a'}, {t: 6, text: 'b'}, {t: 60.25, text: 'last'}]);
  assert.equal(h.parseLyrics('').length, 0);
  assert.equal(h.parseLyrics(null).length, 0);
  const ab = h.parseLyrics('[00:02.00] a\n[00:06.00] b');
  assert.deepEqual([0, 4, 5.99, 6, 100].map(p => h.lyricIndex(ab, p)), [0, 0, 0, 1, 1]);
  assert.deepEqual([0, 1, -1, 2, 4, 5, 9].map(d => h.tierOf(d)), [0, 1, 1, 2, 4, 5, 5]);
});

test('the featuring tail', () => {
  const cases = [
    ['Song (feat. X)', 'Song'], [' (feat. X) Song', ' (feat. X) Song'], ['Song [with Y]', 'Song'],
    ['Song (Feat. Z)', 'Song'], ['Song - From "Film"', 'Song'], ['Song (from A) (feat. B)', 'Song (from A)'],
    ['Song (With Y)', 'Song (With Y)'], ['Song', 'Song'], ['', ''],
  ];
  for (const [title, want] of cases) assert.equal(h.stripFeaturing(title), want, title);
  assert.equal(h.displayTitle({title: '', source: ''}), 'System audio');
  assert.equal(h.displayTitle({title: ' (feat. X)', source: 'Radio'}), ' (feat. X)');
  assert.equal(h.displayTitle({title: '', source: 'Radio'}), 'Radio');
});

test('Latin and Indic texts', () => {
  const cases = [['Caf\u00e9 del Mar 2024', true], ['\u201cQuoted\u201d \u2014 dash', true], ['Tab\there', true],
                 ['\u0939\u0930 \u0915\u094b\u0928\u0947', false], ['Song \u0939', false], ['\u65e5\u672c', false]];
  for (const [text, want] of cases) assert.equal(h.isLatin(text), want, text);
});

test('m:ss, speakers, whisper, badges, meters, addresses', () => {
  assert.deepEqual([0, -3, 59.99, 85, 3900, NaN].map(h.mss), ['0:00', '0:00', '0:59', '1:25', '65:00', '0:00']);
  assert.equal(h.speakersText(['A', 'B']), 'A  \u00b7  B');
  assert.equal(h.speakersText(Array(20).fill('Speaker')).length, 70);
  assert.deepEqual([[], ['a'], ['a', 'b']].map(h.whisperText), ['', '1 speaker \u00b7 ready', '2 speakers \u00b7 ready']);
  const atmos = [['7.1.4', '', true], ['5.1', 'Dolby ATMOS bed', true], ['2.0', '', false], ['atmos', '', true],
                 ['5.1', '', false], ['1.2.3.4', '', false]];
  for (const [f, l, want] of atmos) assert.equal(h.isAtmos(f, l), want, `${f} ${l}`);
  assert.deepEqual([1, 0, Math.pow(10, -50 / 20), 1e-9, Math.pow(10, -25 / 20)].map(h.meterFactor), [1, 0.06, 0.06, 0.06, 0.5]);
  assert.equal(h.rootOf('/face'), '/face/');
  assert.equal(h.rootOf('/face/index.html'), '/face/');
  assert.equal(h.rootOf('/facex'), '/');
  assert.equal(h.rootOf('/'), '/');
  assert.equal(h.dataUrl('/face', '/art.jpg', ['v=3', 's=9f']), '/face/art.jpg?v=3&s=9f');
  assert.equal(h.dataUrl('', '/cut.png', ['v=1']), '/cut.png?v=1');
  assert.equal(h.dataUrl('', '/events', []), '/events');
});

test('the query: hex token, http(s) home only, demo and state', () => {
  const q = h.readQuery('?t=0aF9&home=http%3A%2F%2F10.0.0.2%3A8080%2Fhome&state=5');
  assert.deepEqual([q.t, q.home, q.demo, q.state], ['0aF9', 'http://10.0.0.2:8080/home', false, 5]);
  assert.equal(h.readQuery('?t=xyz').t, '');
  assert.equal(h.readQuery('?home=javascript%3Aalert(1)').home, '');
  assert.equal(h.readQuery('?home=%E0%A4').home, '');
  assert.equal(h.readQuery('?demo').demo, true);
  assert.equal(h.readQuery('?demo').state, 3);
  assert.equal(h.readQuery('?demo&state=9').state, 3);
});

test('the accent: a grey cover gives the house hue, a coloured one its hue', () => {
  const fill = (r, g, b, n = 48 * 48) => { const px = []; for (let i = 0; i < n; i++) px.push(r, g, b, 255); return px; };
  assert.equal(h.accentHue(fill(128, 128, 128)), 348);
  assert.equal(h.accentHue(fill(40, 10, 10)), 348, 'too dark');
  assert.ok(Math.abs(h.accentHue(fill(40, 80, 220)) - 226.67) < 0.01);
  // The heavier bin wins, whatever the pixel order.
  const mixed = fill(220, 40, 40, 100).concat(fill(40, 200, 40, 300));
  assert.ok(Math.abs(h.accentHue(mixed) - 120) < 0.01);
});
