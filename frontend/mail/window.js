// The window section of the main page: the window's title, maximizing, and a context menu built by
// the page. Answers and refusals go to the section's own line.
(() => {
  const q = window.__QUARN__;
  const out = document.getElementById('window-out');
  if (!q || !out) return;
  const say = (text, isError) => {
    out.textContent = text;
    out.className = isError ? 'error' : '';
  };
  const run = (what, promise) => promise.then(
    (answer) => say(what + ' -> ' + JSON.stringify(answer)),
    (error) => say(what + ' failed: ' + error, true));

  document.getElementById('window-set-title').onclick = () => run('set_title',
    q.invoke('plugin:window|set_title', { value: document.getElementById('window-title').value })
      .then(() => q.invoke('plugin:window|title')));
  document.getElementById('window-maximize').onclick = () => run('toggle_maximize',
    q.invoke('plugin:window|toggle_maximize').then(() => q.invoke('plugin:window|is_maximized')));

  const chosen = new q.Channel((id) => say('menu item chosen: ' + id));
  let menu = null;
  const contextMenu = async () => {
    if (menu === null) {
      [menu] = await q.invoke('plugin:menu|new', { kind: 'Menu', options: { items: [
        { id: 'reload', text: 'Reload', handler: chosen },
        { item: 'Separator' },
        { id: 'compact', text: 'Compact view', checked: false, handler: chosen },
      ] } });
    }
    return menu;
  };
  document.getElementById('window-menu-area').oncontextmenu = (event) => {
    event.preventDefault();
    const at = { Logical: { x: event.clientX, y: event.clientY } };
    contextMenu().then((rid) => q.invoke('plugin:menu|popup', { rid, kind: 'Menu', at }))
      .catch((error) => say('context menu failed: ' + error, true));
  };
})();
