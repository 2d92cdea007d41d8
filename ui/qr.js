// The shop's QR card and the counter poster, drawn by portal.js from the upload address.
// Reads: upload_url, shop_name, brand.
import { $, text } from './dom.js';
import { t } from './i18n.js';
import { toast } from './toast.js';
import { lastState } from './poll.js';

export function renderQr(s) {
  const url = text(s.upload_url);
  const canvas = $('qrCanvas');
  canvas.setAttribute('aria-label', canvas.hasAttribute('data-url') ? t('qr.imageFor', canvas.getAttribute('data-url')) : t('qr.image'));
  if (!url || canvas.getAttribute('data-url') === url) return;
  try {
    window.Portal.drawQr(canvas, url, 200);
    canvas.setAttribute('data-url', url);
    canvas.setAttribute('aria-label', t('qr.imageFor', url));
  } catch {
    // Left as it was; the next render tries again.
  }
}

function poster() {
  const s = lastState() || {};
  const url = text(s.upload_url);
  if (!url) return toast(t('qr.noUrl'), true);
  try {
    window.Portal.downloadPoster({ shopName: text(s.shop_name), url, brand: text(s.brand) }, 'qr-poster.png');
  } catch {
    toast(t('qr.noPoster'), true);
  }
}

export function initQr() {
  $('posterBtn').addEventListener('click', poster);
}
