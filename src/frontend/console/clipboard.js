// Copying to the clipboard, and taking the words off it again.

const COPIED_MS = 2000;

// The clipboard interface exists only in secure contexts; elsewhere the old
// copy command on a hidden text area does the job.
export async function copyText(text) {
  if (navigator.clipboard && navigator.clipboard.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch (e) {
      // fall through to the copy command
    }
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.className = 'offscreen';
  document.body.appendChild(area);
  area.select();
  try {
    document.execCommand('copy');
  } finally {
    area.value = '';
    area.remove();
  }
}

// Whether the words put on the clipboard by "COPY" may still be there.
let copiedWords = false;

// Copies the mnemonic's words, remembering that they are to be cleared again.
export async function copyWordsText(text) {
  copiedWords = true;
  await copyText(text);
}

// Overwrites the clipboard with an empty text after "COPY" put the words
// there. Best effort: browsers refuse clipboard writes without permission or
// focus; a refused clearing is tried again when the page gets the focus back,
// and is never reported on screen.
export function clearCopiedWords() {
  if (!copiedWords) return;
  const done = () => {
    copiedWords = false;
  };
  const withCopyCommand = () => {
    const blank = (e) => {
      e.clipboardData.setData('text/plain', '');
      e.preventDefault();
    };
    document.addEventListener('copy', blank);
    try {
      if (document.execCommand('copy')) done();
    } catch (e) {
      // refused: tried again later
    } finally {
      document.removeEventListener('copy', blank);
    }
  };
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText('').then(done, withCopyCommand);
    } else {
      withCopyCommand();
    }
  } catch (e) {
    // refused: tried again later
  }
}

// Shows `text` on a button for a moment, then `restore` (a text, or a
// function giving it).
export function flashText(button, text, restore) {
  button.textContent = text;
  clearTimeout(button.flashTimer);
  button.flashTimer = setTimeout(() => {
    button.textContent = typeof restore === 'function' ? restore() : restore;
  }, COPIED_MS);
}
