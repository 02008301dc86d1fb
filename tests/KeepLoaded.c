/* Preloaded into the sanitized test runs. Audio and media plugins are unloaded before the
   process ends, and what their static data still pointed to then looks like a leak with no
   name on it. Keeping every library loaded keeps those roots, so a leak report stays ours. */
int dlclose(void *handle)
{
    (void)handle;
    return 0;
}
