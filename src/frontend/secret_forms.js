// The forms in which the program's surfaces read a typed secret.
//
// The same typed master secret and passphrase reach the derivations in one of
// four forms, depending on where they were typed (derivations never change,
// so words and identities made in one place stay what they are):
//
//   as typed        the sign-in and registration pages: the text exactly as typed
//   console         the browser console: the secret trimmed (String.trim), the
//                   passphrase as typed
//   terminal        the terminal's hidden read: the NFKD form of both
//   piped terminal  the terminal reading a pipe: both without surrounding
//                   Unicode White_Space, then in NFKD form
//
// `forms` gives the distinct ones (the sign-in page proves the username with
// each), `hasOtherForms` says when a typed text has more than one, and every
// page shows OTHER_FORMS_WARNING then, before it derives. The program does the
// same in src/common/secret_forms.h; a test compares the warning with it.
//
// A classic script: it sets the global `QorSecretForms`, for classic scripts
// and modules alike. Nothing here keeps or logs a secret.
'use strict';

(function (global) {
  // One literal, so that a test can read it.
  const OTHER_FORMS_WARNING = 'This secret has characters that other QOR-99 tools read differently; keep using the same tool for its wallets';

  // Unicode White_Space at either end (what the terminal trims).
  const UNICODE_SPACE = '[\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029' +
      '\\u202f\\u205f\\u3000]+';
  const LEADING_SPACE = new RegExp('^' + UNICODE_SPACE);
  const TRAILING_SPACE = new RegExp(UNICODE_SPACE + '$');

  function trimUnicode(text) {
    return text.replace(LEADING_SPACE, '').replace(TRAILING_SPACE, '');
  }

  function nfkd(text) {
    return text.normalize('NFKD');
  }

  // True when the text has white space at either end (by the browser's or
  // Unicode's rule) or its NFKD form differs from it.
  function hasOtherForms(text) {
    return text.trim() !== text || trimUnicode(text) !== text || nfkd(text) !== text;
  }

  // The distinct {secret, passphrase} forms, as typed first; one to four.
  function forms(secret, passphrase) {
    const all = [
      {secret: secret, passphrase: passphrase},
      {secret: secret.trim(), passphrase: passphrase},
      {secret: nfkd(secret), passphrase: nfkd(passphrase)},
      {secret: nfkd(trimUnicode(secret)), passphrase: nfkd(trimUnicode(passphrase))},
    ];
    const distinct = [];
    for (const form of all) {
      if (!distinct.some((known) => known.secret === form.secret &&
                                    known.passphrase === form.passphrase)) {
        distinct.push(form);
      }
    }
    return distinct;
  }

  // The warning for a typed secret and passphrase, or '' when each has one form.
  function warningFor(secret, passphrase) {
    return hasOtherForms(secret) || hasOtherForms(passphrase) ? OTHER_FORMS_WARNING : '';
  }

  global.QorSecretForms = Object.freeze({OTHER_FORMS_WARNING, hasOtherForms, forms, warningFor});
})(window);
