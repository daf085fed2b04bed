// The page's version, written into the bundle at build time from package.json.
// The settings dialog shows the core's own (the settings record's `version`)
// once the settings are loaded, and this one until then and in the preview.
declare const __BREVANTO_VERSION__: string;

export const APP_VERSION: string = __BREVANTO_VERSION__;
