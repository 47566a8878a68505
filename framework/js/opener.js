(function () {
  if (window.__QUARN_OPENER__) return;
  Object.defineProperty(window, '__QUARN_OPENER__', { value: true });
  // A main-button click on a link that would leave the page for a new browsing context (target
  // "_blank", or Control or Shift held) goes to the user's applications instead, for the schemes they
  // handle. Command and Option clicks and clicks a page handled itself are left alone.
  const schemes = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  document.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const start = event.target instanceof Element ? event.target : null;
    const link = start ? start.closest('a[href]') : null;
    if (!link) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch (_) {
      return;
    }
    if (!schemes.has(url.protocol)) return;
    event.preventDefault();
    window.__QUARN__.invoke('plugin:opener|open_url', { url: url.href }).catch(function (error) {
      console.error('opener:', error);
    });
  });
})();
