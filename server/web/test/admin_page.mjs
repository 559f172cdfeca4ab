// Drives the management page in headless Chromium against a running server, as an
// account holder would: a wrong password, a server message with markup, logging in,
// the device list, unbinding one device, logging out. Exits non-zero on the first
// failed check. The caller starts the server and its devices and says what to
// expect in ORBIVANE_* variables (see the C++ test that runs this).
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const base = env('ORBIVANE_BASE_URL');
const email = env('ORBIVANE_EMAIL');
const password = env('ORBIVANE_PASSWORD');
const devices = JSON.parse(env('ORBIVANE_DEVICES')); // [{id, alias, code, online}]
const unbindId = Number(env('ORBIVANE_UNBIND_ID'));
const screenshots = process.env.ORBIVANE_SCREENSHOTS || '';

const step = (text) => console.log(`ok: ${text}`);

// Nothing but the server on loopback: host names resolve to nothing, Chromium's
// own services are off, and any request of the page elsewhere is cut.
const browser = await chromium.launch({
  executablePath: env('ORBIVANE_CHROMIUM'),
  headless: true,
  args: [
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-default-apps',
    '--disable-extensions',
    '--disable-quic',
    '--disable-gpu',
    '--no-first-run',
    '--no-proxy-server',
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
  ],
});
const elsewhere = [];
const problems = [];
try {
  const context = await browser.newContext({ locale: 'zh-CN', viewport: { width: 1100, height: 700 } });
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url === base || url.startsWith(base + '/')) return route.continue();
    elsewhere.push(url);
    return route.abort();
  });
  const page = await context.newPage();
  // Refused logins are logged as failed loads; anything else (a refused script or
  // style, an exception) is a fault of the page.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource: the server responded with a status of 401'))
      problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  const deletes = [];
  page.on('request', (r) => {
    if (r.method() === 'DELETE') deletes.push(r.url());
  });
  const shot = async (name) => {
    if (screenshots) await page.screenshot({ path: `${screenshots}/${name}.png`, fullPage: true });
  };

  const res = await page.goto(base + '/');
  assert.equal(res.status(), 200);
  const h = res.headers();
  assert.match(h['content-type'], /^text\/html/);
  assert.match(h['content-security-policy'], /script-src 'self'/);
  assert.match(h['content-security-policy'], /frame-ancestors 'none'/);
  assert.doesNotMatch(h['content-security-policy'], /unsafe-inline|unsafe-eval/);
  assert.equal(h['x-content-type-options'], 'nosniff');
  await page.locator('#login-form').waitFor();
  step('page served with its security headers');

  // A wrong password: the server's own message, as text.
  const answer = await fetch(base + '/api/v1/auth/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email, password: password + '-wrong' }),
  });
  const expected = (await answer.json()).message;
  assert.ok(expected, 'the server names the failure');
  await page.fill('#email', email);
  await page.fill('#password', password + '-wrong');
  await page.click('#login-button');
  await page.locator('#login-error').filter({ hasText: expected }).waitFor();
  assert.equal(await page.textContent('#login-error'), expected);
  assert.equal(await page.locator('#devices-view').isVisible(), false);
  await shot('wrong-password');
  step(`wrong password shows "${expected}"`);

  // A message with markup stays text.
  const markup = '<b>粗体</b><img src=x onerror="document.title=1">';
  await page.route('**/api/v1/auth/login', (route) =>
    route.fulfill({
      status: 401,
      contentType: 'application/json',
      body: JSON.stringify({ code: 'invalid_credentials', message: markup }),
    }),
  );
  await page.click('#login-button');
  await page.locator('#login-error').filter({ hasText: '<b>粗体</b>' }).waitFor();
  assert.equal(await page.textContent('#login-error'), markup);
  assert.equal(await page.locator('#login-error *').count(), 0);
  await page.unroute('**/api/v1/auth/login');
  step('a message with markup shows literally');

  // Logging in shows the account's devices.
  await page.fill('#password', password);
  await page.click('#login-button');
  await page.locator('#devices-view').waitFor();
  const rows = page.locator('#devices tbody tr');
  await rows.nth(devices.length - 1).waitFor();
  assert.equal(await rows.count(), devices.length);
  for (const d of devices) {
    const row = page.locator(`#devices tbody tr[data-id="${d.id}"]`);
    assert.equal(await row.locator('td.alias').textContent(), d.alias);
    assert.equal(await row.locator('td.code').textContent(), d.code.replace(/(\d{3})(\d{3})(\d{3})/, '$1 $2 $3'));
    assert.equal(await row.locator('td').nth(3).textContent(), d.online ? '在线' : '离线');
  }
  // An alias with markup is shown, not obeyed.
  assert.equal(await page.locator('#devices tbody td.alias *').count(), 0);
  assert.equal(await page.textContent('#who'), email);
  await shot('devices');
  step(`${devices.length} devices listed`);

  // Unbinding asks first; saying no sends nothing.
  const target = devices.find((d) => d.id === unbindId);
  const row = page.locator(`#devices tbody tr[data-id="${unbindId}"]`);
  page.once('dialog', (d) => d.dismiss());
  await row.getByRole('button', { name: '解绑' }).click();
  assert.deepEqual(deletes, []);
  assert.equal(await row.count(), 1);
  let question = '';
  page.once('dialog', (d) => {
    question = d.message();
    d.accept();
  });
  await row.getByRole('button', { name: '解绑' }).click();
  await row.waitFor({ state: 'detached' });
  assert.ok(question.includes(target.alias), question);
  assert.equal(deletes.length, 1);
  assert.equal(await rows.count(), devices.length - 1);
  assert.equal(await page.textContent('#devices-status'), `已解绑“${target.alias}”`);
  await shot('unbound');
  step(`device ${unbindId} unbound`);

  // The login lives in the page only.
  assert.deepEqual(await context.cookies(), []);
  assert.equal(await page.evaluate(() => localStorage.length + sessionStorage.length), 0);
  await page.click('#logout');
  await page.locator('#login-view').waitFor();
  assert.equal(await page.locator('#devices-view').isVisible(), false);
  step('logged out');

  assert.deepEqual(elsewhere, [], 'requests beyond the server');
  assert.deepEqual(problems, [], 'errors on the page');
  await context.close();
} finally {
  await browser.close();
}
console.log('page test passed');
