(function () {
  if (window.__QUARN_DIALOG__) return;
  Object.defineProperty(window, '__QUARN_DIALOG__', { value: true });
  function message(text, buttons) {
    return window.__QUARN__.invoke('plugin:dialog|message', {
      message: text === undefined ? '' : String(text),
      title: null,
      kind: null,
      buttons: buttons,
    });
  }
  // alert does not wait for the user; a failure is only logged.
  window.alert = function (text) {
    message(text, 'Ok').catch(function (error) {
      console.error('dialog:', error);
    });
  };
  // confirm answers later: a promise of true for OK, false for Cancel; a refusal rejects it.
  window.confirm = function (text) {
    return message(text, 'OkCancel').then(function (answer) {
      return answer === true || answer === 'Ok';
    });
  };
})();
