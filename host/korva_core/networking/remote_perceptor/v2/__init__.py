"""Version 2 of the perceptor node and its perceptor component."""
