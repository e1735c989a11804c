// The batch view: the words three at a time with their numbers, the batch
// label, the window of dots and the range line; and the inactivity timer that
// clears the page when nothing has happened on the mnemonic screen for a while.
import {el, state, stopTimer, timers} from './page.js';

export const WORDS_PER_BATCH = 3;
const INACTIVITY_SECONDS = 27;
const NARROW_PX = 520;

// ---- Batch view -----------------------------------------------------------------
const two = (n) => String(n).padStart(2, '0');

export function render() {
  const total = state.words.length;
  const first = state.batch * WORDS_PER_BATCH;
  const last = Math.min(first + WORDS_PER_BATCH, total);

  el.wordCards.textContent = '';
  for (let i = first; i < last; i++) {
    const card = document.createElement('li');
    card.className = 'word';
    const num = document.createElement('span');
    num.className = 'word-num';
    num.textContent = two(i + 1);
    const text = document.createElement('span');
    text.className = 'word-text';
    text.textContent = state.words[i];
    card.append(num, text);
    el.wordCards.appendChild(card);
  }
  el.batchLabel.textContent = 'Batch ' + (state.batch + 1) + ' / ' + state.batches;
  el.prevBtn.disabled = state.batch <= 0;
  el.nextBtn.disabled = state.batch >= state.batches - 1;

  renderDots();

  const isLast = state.batch === state.batches - 1;
  el.rangeLine.textContent = isLast ? '✅ ALL ' + total + ' WORDS SHOWN' :
                                      'WORDS ' + (first + 1) + '-' + last + ' of ' + total;
  el.rangeLine.classList.toggle('done', isLast);
}

function renderDots() {
  const width = window.innerWidth <= NARROW_PX ? 3 : 6;
  let start = state.batch - Math.floor(width / 2);
  start = Math.max(0, Math.min(start, state.batches - width));
  const end = Math.min(state.batches, start + width);

  el.dots.textContent = '';
  let active = null;
  for (let b = start; b < end; b++) {
    const group = document.createElement('span');
    group.className = 'dot-group' + (b === state.batch ? ' active' : '');
    const kind = b < state.batch ? 'done' : b === state.batch ? 'active' : '';
    for (let i = b * WORDS_PER_BATCH; i < Math.min((b + 1) * WORDS_PER_BATCH, state.words.length); i++) {
      const dot = document.createElement('span');
      dot.className = 'dot' + (kind ? ' ' + kind : '');
      dot.textContent = String(i + 1);
      group.appendChild(dot);
    }
    el.dots.appendChild(group);
    if (b === state.batch) active = group;
  }
  if (active) {
    const left = active.offsetLeft - (el.dots.clientWidth - active.offsetWidth) / 2;
    el.dots.scrollLeft = Math.max(0, left);
  }
}

// Counts the batches of the words on show and goes back to the first one
// (drawn by the next render).
export function startAtFirstBatch() {
  state.batches = Math.ceil(state.words.length / WORDS_PER_BATCH);
  state.batch = 0;
}

// ---- Inactivity timer -------------------------------------------------------------
let barSeconds = 0;
let inactivityHandler = () => {};

// What happens when the time runs out (the screens return home).
export function onInactivity(handler) {
  inactivityHandler = handler;
}

function drawTimerBar() {
  el.timerBar.style.width = (100 * barSeconds / INACTIVITY_SECONDS) + '%';
  el.timerBar.classList.toggle('low', barSeconds <= 5);
}

export function restartInactivity() {
  stopTimer('inactivity');
  stopTimer('bar');
  barSeconds = INACTIVITY_SECONDS;
  drawTimerBar();
  timers.bar = setInterval(() => {
    barSeconds = Math.max(0, barSeconds - 1);
    drawTimerBar();
  }, 1000);
  timers.inactivity = setTimeout(() => inactivityHandler(), INACTIVITY_SECONDS * 1000);
}
