// Unit tests for the pure helpers of the phone remote page: the first <script id="helpers">
// block of src/remote/web/phone.html is run in a bare VM context and its functions called.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {fileURLToPath} from 'node:url';
import vm from 'node:vm';

const pagePath = fileURLToPath(new URL('../../../src/remote/web/phone.html', import.meta.url));
const html = readFileSync(pagePath, 'utf8');
const block = /<script id="helpers">([\s\S]*?)<\/script>/.exec(html);
assert.ok(block, 'phone.html has a <script id="helpers"> block');
const h = vm.createContext({});
vm.runInContext(block[1] + ';this.MOUNDS = MOUNDS;', h);

test('labels at their edges', () => {
  const cases = [
    [h.dbText, 0.0005, '-inf dB'], [h.dbText, 0, '-inf dB'], [h.dbText, 1, '0.0 dB'],
    [h.dbText, 0.5, '-6.0 dB'], [h.dbText, 0.9999, '0.0 dB'],
    [h.dialogText, 0.005, 'off'], [h.dialogText, 0.01, '-0 dB'], [h.dialogText, 1, '-15 dB'],
    [h.sepText, 0.25, '25%'], [h.sepText, 1, '100%'],
    [h.trimText, 0, '+0.0 dB'], [h.trimText, -1.5, '-1.5 dB'], [h.trimText, 2, '+2.0 dB'],
  ];
  for (const [fn, v, want] of cases) assert.equal(fn(v), want, `${fn.name}(${v})`);
});

test('m:ss from seconds', () => {
  const cases = [[0, '0:00'], [-3, '0:00'], [59.99, '0:59'], [85, '1:25'], [3900, '65:00'], [NaN, '0:00']];
  for (const [s, want] of cases) assert.equal(h.mss(s), want, `mss(${s})`);
});

test('escaping covers the five markup characters', () => {
  assert.equal(h.esc(`<img src=x onerror="a('1')">&`), '&lt;img src=x onerror=&quot;a(&#39;1&#39;)&quot;&gt;&amp;');
  assert.equal(h.esc(null), '');
});

test('hill outline: nothing under 4 px, lower under 80 px, closed on the line', () => {
  const phases = h.MOUNDS[1].map(m => m.u);
  assert.equal(h.hillOutline(1, 3.9, 1, 0, phases, true), '');
  assert.equal(h.hillOutline(1, 200, 0.004, 0, phases, true), '');
  const peak = d => Math.min(...[...d.matchAll(/L[\d.]+ ([\d.]+)/g)].map(m => +m[1]));
  const wide = h.hillOutline(1, 200, 1, 0, phases, true);
  const narrow = h.hillOutline(1, 40, 1, 0, phases, true);
  assert.match(wide, /^M0 14L0 12L/);
  assert.match(wide, /L200\.0 12L200\.0 14Z$/);
  assert.ok(12 - peak(narrow) < (12 - peak(wide)) * 0.75, `narrow ${peak(narrow)} wide ${peak(wide)}`);
  // n = ceil(L / 3) segments: the inner points are x = L*j/n with one decimal and y with two.
  const pts = [...h.hillOutline(0, 30, 1, 0, h.MOUNDS[0].map(m => m.u), false).matchAll(/L([\d.]+) ([\d.]+)/g)];
  assert.equal(pts.length, 1 + 9 + 2);
  assert.match(pts[1][0], /^L3\.0 \d+\.\d\d$/);
});

test('levels follow the loudest speaker on a -40 … -6 dBFS scale', () => {
  assert.equal(h.levelTarget([]), 0);
  assert.equal(h.levelTarget([{rms: 0.01}]), 0);
  assert.equal(h.levelTarget([{rms: 0.001}, {rms: 1}]), 1);
  assert.ok(Math.abs(h.levelTarget([{rms: Math.pow(10, -23 / 20)}]) - 0.5) < 1e-9);
});

function pixels(list) {
  const a = new Uint8ClampedArray(list.length * 4);
  list.forEach(([r, g, b], i) => a.set([r, g, b, 255], i * 4));
  return a;
}

test('accent bins on synthetic pixels', () => {
  assert.equal(h.accentHue(pixels([[255, 0, 0]])), 0);
  assert.equal(h.accentHue(pixels([[128, 128, 128], [10, 10, 40], [250, 240, 235]])), 348);
  assert.equal(Math.round(h.accentHue(pixels([[0, 0, 255], [0, 0, 255], [255, 0, 0]]))), 240);
  // Equal weights in bins 0 and 6 (120°): the lower bin wins.
  assert.equal(h.accentHue(pixels([[0, 255, 0], [255, 0, 0]])), 0);
  // A bin's hue is its weighted mean: 10° and 14° at equal weight give 12°.
  const hsv = deg => { const x = Math.round(255 * deg / 60); return [255, x, 0]; };
  assert.equal(Math.round(h.accentHue(pixels([hsv(10), hsv(14)]))), 12);
  assert.deepEqual({...h.accentTokens(347.6)},
                   {acc: 'hsl(348 78% 58%)', accT: 'hsl(348 78% 75%)', accG: 'hsl(348 78% 58% / 0.55)'});
});

test('player card captions and device rules', () => {
  const a = {versionName: '0.2', versionCode: 2, built: '2026-09-23T10:00:00Z', bytes: 9e6};
  const android = 'Mozilla/5.0 (Linux; Android 14)';
  assert.equal(h.playerCard(a, android, 'Linux', 5).caption, '0.2 · built 23 Sep · 9.0 MB');
  assert.equal(h.playerCard({...a, bytes: 0, built: 'soon'}, android, 'Linux', 5).caption, '0.2');
  assert.equal(h.playerCard(a, 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)', 'iPhone', 5).ios,
               'iPhone: this page is your remote; only Android phones can join as speakers.');
  assert.match(h.playerCard(a, 'Mozilla/5.0 (Macintosh)', 'MacIntel', 5).ios, /^iPad: /);
  assert.equal(h.playerCard(a, 'Mozilla/5.0 (Macintosh)', 'MacIntel', 0).ios, undefined);
  const same = h.playerCard(a, android + ' Quillary/2', 'Linux', 5);
  assert.equal(same.button, null);
  assert.equal(same.caption, 'Up to date · 0.2 · built 23 Sep · 9.0 MB');
  assert.equal(same.steps, false);
  assert.equal(h.playerCard({...a, versionCode: 3, versionName: '0.3'}, android + ' Quillary/2', 'Linux', 5).button,
               'Update to 0.3');
  assert.equal(h.playerCard({...a, versionCode: 3, versionName: ''}, android + ' Quillary/2', 'Linux', 5).button,
               'Update to build 3');
  const noCode = h.playerCard({...a, versionCode: undefined}, android + ' Quillary/2', 'Linux', 5);
  assert.equal(noCode.button, null);
  assert.equal(noCode.caption, 'On the computer: 0.2 · built 23 Sep · 9.0 MB');
});

test('a node\'s clock figure reads in µs, to a tenth below 10 µs, and in ms from 1 ms', () => {
  const cases = [[0.04, 'clock ±0.0 µs'], [0.63, 'clock ±0.6 µs'], [9.96, 'clock ±10 µs'], [184.4, 'clock ±184 µs'],
                 [999.4, 'clock ±999 µs'], [2600, 'clock ±2.6 ms'], [null, ''], [undefined, ''], [NaN, '']];
  for (const [us, want] of cases) assert.equal(h.clockText(us), want, `clockText(${us})`);
});

test('the note under Start says where the computer\'s sound went while the array plays', () => {
  const cases = [
    [{live: true, tap: {system_output_away: 'USB Headset'}}, 'The computer’s sound plays on USB Headset, not through the array.'],
    [{live: true, tap: {system_output_away: null}}, ''],
    [{live: true}, ''],
    [{live: false, tap: {system_output_away: 'USB Headset'}, startFailure: 'x'}, 'Start failed: x'],
  ];
  for (const [s, want] of cases) assert.equal(h.startNote(s, false), want, JSON.stringify(s));
});
