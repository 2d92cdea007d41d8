// The toast: one short message at a time at the bottom of the window.
import { $ } from './dom.js';

const TOAST_MS = 3200;
let timer = 0;

export function toast(msg, bad) {
  const box = $('toast');
  if (!box) return;
  box.textContent = msg;
  box.classList.toggle('bad', !!bad);
  box.hidden = false;
  // Restart the entry motion for a replacing toast.
  box.style.animation = 'none';
  void box.offsetWidth;
  box.style.animation = '';
  clearTimeout(timer);
  timer = setTimeout(() => {
    box.hidden = true;
  }, TOAST_MS);
}

export function stopToasts() {
  clearTimeout(timer);
}
