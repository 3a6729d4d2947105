// The pages of ztk-cgi: a form goes to the host once.  A second click or Enter while the
// first request runs is dropped, and the buttons are disabled after the browser has taken
// the pressed button's value into the form data (disabling it at once would drop that value).
'use strict';
document.addEventListener('submit', (event) => {
  const form = event.target;
  if (form.dataset.sent) {
    event.preventDefault();
    return;
  }
  form.dataset.sent = '1';
  setTimeout(() => {
    for (const button of form.querySelectorAll('button')) button.disabled = true;
  }, 0);
});
// A page the browser shows again from its cache gets its buttons back.
window.addEventListener('pageshow', (event) => {
  if (!event.persisted) return;
  for (const form of document.forms) {
    delete form.dataset.sent;
    for (const button of form.querySelectorAll('button')) button.disabled = false;
  }
});
