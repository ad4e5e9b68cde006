// Filling the sign-up form as a person would, for the tests that need an account of their own.
import assert from 'node:assert/strict';

// The sign-up form refuses answers sent sooner than three seconds after it was made; wait until
// the form's own start time is that old rather than for a fixed time.
export async function waitForFormAge(page) {
  await page.waitForFunction(() => {
    const started = Number(document.querySelector('input[name="started"]').value);
    return Date.now() / 1000 - started >= 3.2;
  }, null, { polling: 200, timeout: 15000 });
}

// Solves the sum as a person would: from the question on screen.
export async function answerTheCheck(page) {
  const question = await page.locator('label[for="answer"]').innerText();
  const m = question.match(/(\d+)\s*\+\s*(\d+)/);
  assert.ok(m, `no sum in "${question}"`);
  await page.getByLabel(question).fill(String(Number(m[1]) + Number(m[2])));
}

// Fills and sends the sign-up form the page shows; resolves once the answer has loaded.
export async function signUp(page, user, password = 'correct horse battery') {
  await page.getByLabel('User name').fill(user);
  await page.getByLabel('Password').fill(password);
  await answerTheCheck(page);
  await waitForFormAge(page);
  await Promise.all([
    page.waitForNavigation(),
    page.getByRole('button', { name: 'Create account' }).click(),
  ]);
}
