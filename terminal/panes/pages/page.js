// The terminal's script in its own world of every page: the page as text blocks for the grid,
// and the notices the terminal listens for.
(function () {
  if (globalThis.vexmoorBrowser) return;
  globalThis.vexmoorBrowser = {};
})();
