// Whether a typed secret has more than one form.
//
// QOR-99's tools do not all read a secret the same way: the terminal
// normalises it to NFKD and keeps surrounding blanks, the console trims it and
// keeps the characters as typed, the sign-in and registration pages take it
// exactly as typed. For plain text the forms agree and every tool gives the
// same words; otherwise a page says so, in one line, before it derives.
// An ES module without dependencies, for every page that takes a secret.

export const SECRET_FORMS_WARNING =
    'This secret has characters that other QOR-99 tools read differently; ' +
    'keep using the same tool for its wallets';

// True when `text` has white space at either end, or characters whose
// compatibility decomposition (NFKD) differs from what was typed.
export function hasOtherForms(text) {
  return text !== text.trim() || text.normalize('NFKD') !== text;
}

// True when the secret or the passphrase, as typed, has another form.
export function secretHasOtherForms(secret, passphrase) {
  return hasOtherForms(secret) || hasOtherForms(passphrase);
}
