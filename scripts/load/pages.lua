-- The list of saved pages: the first page, pages in the middle and the last pages of a library
-- of 10 000 (50 to a page).
dofile(os.getenv("LOAD_LUA_DIR") .. "/report.lua")
check_bodies(html_ends_well)
cycle_paths({"/pages", "/pages?p=2", "/pages?p=17", "/pages?p=60", "/pages?p=120", "/pages?p=199", "/pages?p=200"})
