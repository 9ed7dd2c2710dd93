-- The shared site list: the full answer (5000 sites and urls) and delta answers since a moment.
dofile(os.getenv("LOAD_LUA_DIR") .. "/report.lua")
check_bodies(json_ends_well)
cycle_paths({"/api/sites", "/api/sites?since=2026-10-01T00:00:00", "/api/sites?since=2026-12-01T00:00:00"})
