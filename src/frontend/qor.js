// The console: turns a master secret and passphrase into proofs in the browser,
// asks the server for the words, and shows them three at a time under an
// inactivity timer. The secret, the passphrase, the proofs and the words are
// never written to the console and never leave for another origin.
//
// The entry module of the page; its parts are the modules under console/:
//   page.js       configuration, elements, state, timers, status line
//   proof.js      the proof and the secret rules (fixed values shared with the program)
//   api.js        the calls to the generation API, and the source of words they make
//   batch.js      the batch view and the inactivity timer
//   identity.js   the identity box
//   qr.js         the QR code and its warning
//   clipboard.js  copying, and taking the words off the clipboard again
//   tools.js      the tool panel: batch passwords, identity index, QR side
//   screens.js    the home and mnemonic screens, generation, going home
//   clocks.js     the world clocks
import {serviceSource} from './console/api.js';
import {startClocks} from './console/clocks.js';
import {startConsole} from './console/screens.js';

startConsole(serviceSource);
startClocks();
