// The strip of world clocks: the cities the server names, each with an analog
// face and a 24-hour digital time in its own time zone, repeated side by side
// for endless scrolling and advancing one page at a time.
import {$, config} from './page.js';

const CITY_ZONES = {
  'Phnom Penh': 'Asia/Phnom_Penh',
  'Ho Chi Minh': 'Asia/Ho_Chi_Minh',
  'Kuala Lumpur': 'Asia/Kuala_Lumpur',
  'Singapore': 'Asia/Singapore',
  'Jakarta': 'Asia/Jakarta',
  'Hong Kong': 'Asia/Hong_Kong',
  'Taipei': 'Asia/Taipei',
  'Manila': 'Asia/Manila',
  'Shanghai': 'Asia/Shanghai',
  'Seoul': 'Asia/Seoul',
  'Tokyo': 'Asia/Tokyo',
  'Perth': 'Australia/Perth',
  'Sydney': 'Australia/Sydney',
  'Kolkata': 'Asia/Kolkata',
  'Dhaka': 'Asia/Dhaka',
  'Karachi': 'Asia/Karachi',
  'Dubai': 'Asia/Dubai',
  'Riyadh': 'Asia/Riyadh',
  'Nairobi': 'Africa/Nairobi',
  'Istanbul': 'Europe/Istanbul',
  'Moscow': 'Europe/Moscow',
  'Helsinki': 'Europe/Helsinki',
  'Athens': 'Europe/Athens',
  'Berlin': 'Europe/Berlin',
  'Paris': 'Europe/Paris',
  'London': 'Europe/London',
  'Reykjavik': 'Atlantic/Reykjavik',
  'Accra': 'Africa/Accra',
  'Sao Paulo': 'America/Sao_Paulo',
  'Buenos Aires': 'America/Argentina/Buenos_Aires',
  'New York': 'America/New_York',
  'Toronto': 'America/Toronto',
  'Chicago': 'America/Chicago',
  'Denver': 'America/Denver',
  'Los Angeles': 'America/Los_Angeles',
  'Honolulu': 'Pacific/Honolulu',
};
const CLOCK_COPIES = 7;
const CLOCKS_PER_PAGE = 6;
const CLOCK_PAUSE_MS = 3000;

function clockCities() {
  const text = typeof config.timezones === 'string' ? config.timezones : '';
  if (text === '' || text === '{{TIMEZONES}}') return Object.keys(CITY_ZONES);
  return text.split(',').map((s) => s.trim()).filter((s) => s !== '');
}

const clock = {
  cities: clockCities(),
  formats: [],
  cards: [],  // per city: its cards in every copy
  pausedUntil: 0,
  advanceTimer: null,
  programmatic: false,
};

function makeFormat(zone) {
  try {
    return new Intl.DateTimeFormat('en-GB', {
      timeZone: zone, hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
    });
  } catch (e) {
    return null;
  }
}

function buildClocks() {
  const track = $('clockTrack');
  const utc = makeFormat('UTC');
  clock.formats = clock.cities.map((city) => (CITY_ZONES[city] && makeFormat(CITY_ZONES[city])) || utc);
  clock.cards = clock.cities.map(() => []);
  const fragment = document.createDocumentFragment();
  for (let copy = 0; copy < CLOCK_COPIES; copy++) {
    clock.cities.forEach((city, i) => {
      const card = document.createElement('div');
      card.className = 'clock';
      if (copy !== Math.floor(CLOCK_COPIES / 2)) card.setAttribute('aria-hidden', 'true');
      const face = document.createElement('div');
      face.className = 'face';
      const hands = ['h', 'm', 's'].map((kind) => {
        const hand = document.createElement('i');
        hand.className = 'hand ' + kind;
        face.appendChild(hand);
        return hand;
      });
      const name = document.createElement('div');
      name.className = 'city';
      name.textContent = city;
      const digital = document.createElement('div');
      digital.className = 'digital';
      card.append(face, name, digital);
      fragment.appendChild(card);
      clock.cards[i].push({hands, digital});
    });
  }
  track.appendChild(fragment);

  const dots = $('clockDots');
  const pages = Math.ceil(clock.cities.length / CLOCKS_PER_PAGE);
  for (let p = 0; p < pages; p++) dots.appendChild(document.createElement('i'));
}

function tickClocks() {
  const now = new Date();
  clock.formats.forEach((format, i) => {
    const parts = {};
    for (const part of format.formatToParts(now)) parts[part.type] = part.value;
    const h = parseInt(parts.hour, 10) % 24;
    const m = parseInt(parts.minute, 10);
    const s = parseInt(parts.second, 10);
    const text = String(h).padStart(2, '0') + ':' + parts.minute + ':' + parts.second;
    const angles = [(h % 12) * 30 + m * 0.5, m * 6 + s * 0.1, s * 6];
    for (const card of clock.cards[i]) {
      card.digital.textContent = text;
      card.hands.forEach((hand, k) => {
        hand.style.transform = 'rotate(' + angles[k] + 'deg)';
      });
    }
  });
}

function clockMetrics() {
  const track = $('clockTrack');
  const first = track.firstElementChild;
  const cardWidth = first ? first.getBoundingClientRect().width : 0;
  return {track, cardWidth, copyWidth: cardWidth * clock.cities.length};
}

function setClockScroll(left) {
  const {track} = clockMetrics();
  clock.programmatic = true;
  track.scrollLeft = left;
  requestAnimationFrame(() => {
    clock.programmatic = false;
  });
}

// Keeps the view inside the middle copies by jumping whole copies, so the
// strip seems endless in both directions.
function recentreClocks() {
  const {track, copyWidth} = clockMetrics();
  if (copyWidth <= 0) return;
  const left = track.scrollLeft;
  if (left < copyWidth) setClockScroll(left + 3 * copyWidth);
  else if (left > (CLOCK_COPIES - 2) * copyWidth) setClockScroll(left - 3 * copyWidth);
}

function markClockPage() {
  const {track, cardWidth} = clockMetrics();
  if (cardWidth <= 0) return;
  const n = clock.cities.length;
  const cardIndex = ((Math.round(track.scrollLeft / cardWidth) % n) + n) % n;
  const page = Math.floor(cardIndex / CLOCKS_PER_PAGE);
  Array.from($('clockDots').children).forEach((dot, i) => dot.classList.toggle('on', i === page));
}

function advanceClocks() {
  if (Date.now() < clock.pausedUntil) return;
  const {track, cardWidth} = clockMetrics();
  if (cardWidth <= 0) return;
  recentreClocks();
  const current = Math.round(track.scrollLeft / cardWidth);
  const target = (Math.floor(current / CLOCKS_PER_PAGE) + 1) * CLOCKS_PER_PAGE;
  clock.programmatic = true;
  track.scrollTo({left: target * cardWidth, behavior: 'smooth'});
  setTimeout(() => {
    clock.programmatic = false;
  }, 800);
}

function scheduleClockAdvance() {
  clearInterval(clock.advanceTimer);
  clock.advanceTimer = null;
  const seconds = parseInt($('clockInterval').value, 10);
  if (seconds > 0) clock.advanceTimer = setInterval(advanceClocks, seconds * 1000);
}

export function startClocks() {
  if (clock.cities.length === 0) return;
  buildClocks();
  tickClocks();
  setInterval(tickClocks, 1000);
  const track = $('clockTrack');
  const pause = () => {
    clock.pausedUntil = Date.now() + CLOCK_PAUSE_MS;
  };
  for (const type of ['wheel', 'touchstart', 'pointerdown', 'keydown']) {
    track.addEventListener(type, pause, {passive: true});
  }
  track.addEventListener('scroll', () => {
    if (!clock.programmatic) pause();
    markClockPage();
  }, {passive: true});
  track.addEventListener('scrollend', () => {
    recentreClocks();
    markClockPage();
  });
  const centre = () => {
    const {copyWidth} = clockMetrics();
    setClockScroll(Math.floor(CLOCK_COPIES / 2) * copyWidth);
    markClockPage();
  };
  centre();
  window.addEventListener('resize', centre);
  $('clockInterval').addEventListener('change', scheduleClockAdvance);
  scheduleClockAdvance();
}
