// The real program's page in headless Chromium, against the real reference server
// (tests/application_test.cpp starts both, and a headless host to connect to). Prints
// "STATE code password" once logged in, for the test to check the server's side.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { env, launch, onlyFrom, stepper } from './chromium.mjs';

const url = env('ORBIVANE_PAGE_URL');
const origin = new URL(url).origin;
const step = stepper();

const browser = await launch();
const problems = [];
try {
  const context = await onlyFrom(browser, origin);
  const page = await context.newPage();
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('dialog', (d) => d.accept());
  const text = (id) => page.locator('#' + id).innerText();
  const toast = async (want) => {
    await page.waitForFunction((w) => document.getElementById('toast').innerText.includes(w), want, { timeout: 15000 });
  };

  // A wrong key is refused before the bridge sees anything.
  const refused = await page.evaluate(async (u) => {
    const bad = new URL(u);
    return await new Promise((resolve) => {
      const ws = new WebSocket(`ws://${bad.host}/bridge?token=${'0'.repeat(64)}`);
      ws.onopen = () => resolve('opened');
      ws.onerror = () => resolve('refused');
    });
  }, url).catch(() => 'refused');
  assert.equal(refused, 'refused');

  await page.goto(url);
  await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
  assert.equal(await page.locator('#login-mask').isVisible(), true);
  assert.equal(await text('account-line'), '未登录');
  step('the login mask');

  // The mask's errors: empty fields are said on the page, a wrong password by the server.
  await page.fill('#login-server', env('ORBIVANE_SERVER'));
  await page.click('#btn-login');
  assert.equal(await text('login-error'), '请填写邮箱和密码');
  await page.fill('#login-email', env('ORBIVANE_EMAIL'));
  await page.fill('#login-pass', 'not-the-password');
  await page.click('#btn-login');
  await page.waitForFunction(() => document.getElementById('login-error').innerText.includes('邮箱或密码不正确'));
  step('login errors');

  await page.fill('#login-pass', env('ORBIVANE_PASSWORD'));
  await page.press('#login-pass', 'Enter');
  await toast('登录成功，本机已绑定');
  await page.waitForFunction(() => getComputedStyle(document.getElementById('login-mask')).display === 'none' ||
                                   !document.getElementById('login-mask').checkVisibility());
  assert.equal(await text('account-line'), env('ORBIVANE_EMAIL'));
  // The code arrives with the server's greeting, the password with its first request.
  await page.waitForFunction(() => /^\d{3} \d{3} \d{3}$/.test(document.getElementById('device-code').innerText),
                             null, { timeout: 20000 });
  assert.equal(await text('temp-pass'), '••••••••');
  await page.waitForFunction(() => window.orbivane.call('GetState').then((s) => s.temp_password !== ''));
  await page.click('#btn-toggle-pass');
  const password = await text('temp-pass');
  assert.match(password, /^\S{6,}$/);
  const code = (await text('device-code')).replaceAll(' ', '');
  step('logged in: code and password shown');

  // Copy buttons: the X clipboard holds what was copied.
  const clipboard = () => execFileSync('xclip', ['-selection', 'clipboard', '-o'], { encoding: 'utf8', timeout: 5000 });
  await page.click('#btn-copy-all');
  await toast('设备码和密码已复制');
  assert.equal(clipboard(), `设备码：${code}\n连接密码：${password}`);
  await page.click('#btn-copy-code');
  await toast('设备码已复制');
  assert.equal(clipboard(), code);
  step('copy buttons');

  // The device's name, saved here and at the server.
  await page.click('.nav-item[data-view="devices"]');
  await page.fill('#input-alias', '书房电脑');
  await page.click('#btn-save-alias');
  await toast('设备名已更新');
  assert.equal(await text('device-name'), '设备名：书房电脑');
  console.log(`STATE ${code} ${password}`);
  step('alias saved');

  // A session to the headless host: its row, a duration that ticks, then disconnect.
  await page.click('.nav-item[data-view="remote"]');
  await page.fill('#input-code', env('ORBIVANE_HOST_CODE'));
  await page.fill('#input-pass', env('ORBIVANE_HOST_PASSWORD'));
  await page.click('#btn-connect');
  await toast('正在建立连接，请稍候…');
  await page.waitForFunction(() => document.getElementById('session-list').innerText.includes('已连接'), null,
                             { timeout: 20000 });
  assert.equal(await text('session-count'), '1 个');
  const duration = async () => (await text('session-list')).match(/(\d\d):(\d\d)/)[0];
  const first = await duration();
  await page.waitForFunction((d) => !document.getElementById('session-list').innerText.includes(d), first,
                             { timeout: 5000 });
  step(`session row, duration ${first} → ${await duration()}`);

  // The session's buttons reach the host: recording starts and stops (the host answers),
  // the privacy screen goes up and down.
  const button = (act) => page.locator(`#session-list [data-act="${act}"]`);
  const labelIs = async (act, want) => {
    await page.waitForFunction(([a, w]) => document.querySelector(`#session-list [data-act="${a}"]`)?.textContent === w,
                               [act, want], { timeout: 15000 });
  };
  await button('record').click();
  await labelIs('record', '停止录制');
  await button('record').click();
  await labelIs('record', '录制');
  step('recording on and off');
  await button('privacy').click();
  await labelIs('privacy', '关闭隐私屏');
  await button('privacy').click();
  await labelIs('privacy', '隐私屏');
  step('privacy screen on and off');
  await button('vd-add').click();
  await labelIs('vd-remove', '减虚拟屏 (1)');
  await button('vd-remove').click();
  await labelIs('vd-remove', '减虚拟屏');
  step('a virtual screen added and removed');
  await page.click('#session-list button:has-text("断开")');
  await page.waitForFunction(() => document.getElementById('session-list').innerText.includes('暂无进行中的会话'), null,
                             { timeout: 15000 });
  assert.equal(await text('session-count'), '0 个');
  step('disconnected');

  assert.deepEqual(problems, []);
  console.log('PASS');
} finally {
  await browser.close();
}
