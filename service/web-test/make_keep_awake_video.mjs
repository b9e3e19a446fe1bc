// Makes service/page/keep-awake.webm, the tiny muted video the phone page
// loops to keep the screen on where Wake Lock is unavailable (plain HTTP).
// Debian's Chromium records two seconds of a 32 x 32 canvas, nearly black,
// as VP8 in WebM (MediaRecorder); the result (under 1 KB) is committed, so
// this runs only by hand when the video is to change:
//   WEB_TEST_MODULES=build/service/web-test node make_keep_awake_video.mjs OUT.webm
import { writeFileSync } from 'node:fs';

import { chromium } from './harness.mjs';

const out = process.argv[2];
if (!out) {
  console.error('usage: node make_keep_awake_video.mjs OUT.webm');
  process.exit(2);
}
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu'],
});
try {
  const page = await browser.newPage();
  await page.setContent('<canvas width="32" height="32"></canvas>');
  const base64 = await page.evaluate(async () => {
    const canvas = document.querySelector('canvas');
    const g = canvas.getContext('2d');
    const recorder = new MediaRecorder(canvas.captureStream(5),
      { mimeType: 'video/webm;codecs=vp8', videoBitsPerSecond: 20000 });
    const chunks = [];
    recorder.ondataavailable = (e) => chunks.push(e.data);
    let frame = 0;
    const painter = setInterval(() => {
      g.fillStyle = frame++ % 2 ? '#000000' : '#010101';  // a change, so that frames come
      g.fillRect(0, 0, 32, 32);
    }, 100);
    recorder.start();
    await new Promise((r) => setTimeout(r, 2000));
    const stopped = new Promise((r) => { recorder.onstop = r; });
    recorder.stop();
    await stopped;
    clearInterval(painter);
    const bytes = new Uint8Array(await new Blob(chunks).arrayBuffer());
    let binary = '';
    for (const b of bytes) binary += String.fromCharCode(b);
    return btoa(binary);
  });
  writeFileSync(out, Buffer.from(base64, 'base64'));
} finally {
  await browser.close();
}
