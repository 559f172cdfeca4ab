// What the page scripts share: their settings from the environment, a headless Debian
// Chromium that reaches nothing but loopback, and a context that loads only from the
// program's own origin.
import { chromium } from 'playwright-core';

export const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};

// Logs each passed step with the time since the script began.
export const stepper = () => {
  const t0 = Date.now();
  return (text) => console.log(`ok (${Date.now() - t0} ms): ${text}`);
};

export const launch = () =>
  chromium.launch({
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

// A context whose requests anywhere but origin are aborted; their addresses go to
// elsewhere.
export async function onlyFrom(browser, origin, elsewhere = []) {
  const context = await browser.newContext({ locale: 'zh-CN', viewport: { width: 1100, height: 720 } });
  await context.route('**/*', (route) => {
    const u = route.request().url();
    if (u === origin || u.startsWith(origin + '/')) return route.continue();
    elsewhere.push(u);
    return route.abort();
  });
  return context;
}
