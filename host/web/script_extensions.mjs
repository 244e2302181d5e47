// The page's script objects and their directives (host/script_extensions.cc
// natively). Live tracks ($video, $audio, $track) come with the recorder in
// the browser; until then a script that uses them ends with this message.
export function installScriptExtensions(script) {
  const refuse = (name) => () => {
    throw new Error(`${name}: live tracks are not available in plugin-host-web yet`);
  };
  for (const name of ['$video', '$audio', '$track']) script.addScriptObject(name, refuse(name));
  script.addDirective('$track', refuse('$track'));
}
