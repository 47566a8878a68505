// Talks to the native messaging host as the suite's extension does (a port by the host's name), then
// hands what came back to the test, whose loopback address the test writes into config.json.
const kHost = "com.quarnhaven.vault";

async function report(result) {
  const config = await (await fetch(chrome.runtime.getURL("config.json"))).json();
  await fetch(config.report, {method: "POST", body: JSON.stringify(result)});
}

function run() {
  const replies = [];
  let done = false;
  const finish = (result) => {
    if (done) return;
    done = true;
    report(result);
  };
  let port;
  try {
    port = chrome.runtime.connectNative(kHost);
  } catch (e) {
    finish({replies, error: String(e)});
    return;
  }
  port.onMessage.addListener((message) => {
    replies.push(message);
    if (replies.length === 1) {
      port.postMessage({type: "get", id: "g1", url: "https://a.example/login"});
    } else {
      port.disconnect();
      finish({replies});
    }
  });
  port.onDisconnect.addListener((gone) => {
    // Chromium says why in lastError, Firefox on the port.
    const error = (gone && gone.error && gone.error.message) ||
        (chrome.runtime.lastError && chrome.runtime.lastError.message) || "disconnected";
    finish({replies, error});
  });
  port.postMessage({type: "unlock", id: "u1"});
}

run();
